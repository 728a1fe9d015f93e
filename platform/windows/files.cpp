/*
 * Implements files and folders on Windows. File wraps a raw handle stored as an intptr_t, with -1
 * meaning closed. Folder holds an open directory handle and its path, and names, creates,
 * replaces, removes and inspects entries through that path. New files are made only with
 * CREATE_NEW and an explicit owner-and-Administrators descriptor, and random temporary names let a
 * write go to a temporary file that then replaces the final one. Files are coordinated across
 * processes by a lock on one byte far past the data, folders by a named mutex derived from the
 * folder's canonical path.
 */
#include "platform/files.h"
#include "platform/codec.h"

#include "platform/windows/text.h"

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace platform {
namespace {

// Full access for the owner and the Administrators, nothing inherited from
// the parent. A folder's entries inherit the same.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;BA)";
// A file gets the folder's two entries without the inheritance flags, as it has no entries to pass
// them to.
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;OW)(A;;FA;;;BA)";

// One byte far past any real end: a holder of it blocks other lockers but
// not readers or writers of the file's data.
constexpr DWORD kLockOffsetLow = 0;
// lock_range, unlock_range and held_by_other all use this same byte, so they must agree on it.
constexpr DWORD kLockOffsetHigh = 0xFFFFFFFFu;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

HANDLE handle_of(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t stored(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }
// Both INVALID_HANDLE_VALUE and 0 count as no handle, because CreateFileW reports failure with the
// first and CreateMutexW with the second; closed objects store -1.
bool valid(intptr_t handle) { return handle_of(handle) != INVALID_HANDLE_VALUE && handle != 0; }

// Leaves the error code as it was, for a caller that looks at it next.
std::string last_error_text() {
  // The code is captured before the message is built, since building it may itself change the
  // thread's last error.
  const DWORD code = ::GetLastError();
  std::string text = windows::system_message(code);
  ::SetLastError(code);
  return text;
}

// Both a missing file and a missing parent folder count as missing.
bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A path that is not UTF-8 fails like a name the system refuses.
bool wide_path(const std::string& path, std::wstring& wide) {
  // An empty path is reported as an invalid name and any other unconvertible path as a translation
  // error, so last_error_text has something to describe.
  if (path.empty() || !windows::wide_of(path, wide)) {
    ::SetLastError(path.empty() ? ERROR_INVALID_NAME : platform::ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  return true;
}

// A self-relative security descriptor made from SDDL, freed with LocalFree.
class OwnerOnly {
 public:
  explicit OwnerOnly(const wchar_t* sddl) {
    // ok_ records whether the conversion succeeded, and attributes() checks it, so a failed
    // conversion is never handed to CreateFileW or CreateDirectoryW.
    ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    // Handles made with these attributes are not inherited by child processes.
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the descriptor could not be made: the caller must not go on
  // with the parent's permissions instead.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  BOOL ok_ = FALSE;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// CREATE_NEW: whatever is at the name is not ours. The error is the
// creation's own, not the descriptor's cleanup's.
HANDLE create_owner_only(const std::wstring& path) {
  DWORD code = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    OwnerOnly security(kFileSddl);
    if (!security.attributes()) return INVALID_HANDLE_VALUE;
    // Sharing read only: while this handle is open, others may read the file but not write or
    // delete it, and the reparse flag keeps a link at the name from being followed.
    handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    code = ::GetLastError();
  }
  ::SetLastError(code);
  return handle;
}

bool lock_range(HANDLE handle) {
  OVERLAPPED where{};
  where.Offset = kLockOffsetLow;
  where.OffsetHigh = kLockOffsetHigh;
  // LOCKFILE_FAIL_IMMEDIATELY makes the call return false at once when another handle holds the
  // byte, instead of waiting.
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
}

void unlock_range(HANDLE handle) {
  OVERLAPPED where{};
  where.Offset = kLockOffsetLow;
  where.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(handle, 0, 1, 0, &where);
}

int64_t unix_seconds(const FILETIME& time) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // FILETIME counts 100-nanosecond ticks, so dividing by 10,000,000 gives seconds since 1601; for
  // example 116444736000000000 ticks gives 0.
  return ticks / 10000000LL - kEpochDifference;
}

// The folder's path as the system resolves it, so that two spellings of one
// folder share one lock.
std::wstring canonical_path(HANDLE folder, const std::string& path) {
  // Starts with MAX_PATH units and grows on demand, giving up after four tries.
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(folder, out.data(), static_cast<DWORD>(out.size()), 0);
    if (n == 0) break;
    // A result below the buffer size is the length written without its terminator; otherwise n is
    // the size needed, so the buffer grows to n + 1 and the call is repeated.
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
  // Used when the handle yields no final path: the absolute form of the given spelling, or the
  // spelling itself if even that fails. Only a path that is not UTF-8 gives empty, which makes
  // lock() fail.
  std::wstring wide;
  if (!windows::wide_of(path, wide)) return {};
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  out.assign(n, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  // A written count not below n means the sized call did not succeed, so the result is dropped and
  // the unresolved wide path returned.
  out.resize(written < n ? written : 0);
  return out.empty() ? wide : out;
}

uint64_t fnv1a(const std::wstring& text) {
  uint64_t hash = 14695981039346656037ULL;
  for (wchar_t c : text) {
    // Names are compared without case on Windows.
    const wchar_t folded = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    // Each UTF-16 unit is hashed as two bytes, low byte first; folding case first makes two
    // spellings that differ only in case share one mutex name.
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= static_cast<unsigned char>(static_cast<unsigned>(folded) >> shift);
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

}  // namespace

const char16_t kPathSeparator[] = u"\\";

std::string error_text(int error) { return std::strerror(error); }

// The moved-from File is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // A handle this File already holds is closed before it takes the other's.
    if (valid(handle_)) ::CloseHandle(handle_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (valid(handle_)) ::CloseHandle(handle_of(handle_));
}

bool File::is_open() const { return valid(handle_); }

bool File::write_all(const std::string& bytes, std::string& why) {
  // WriteFile counts in DWORD, so each call writes at most 1 GiB; 3 GiB takes at least three
  // calls, more if writes come back short.
  constexpr size_t kChunk = 1u << 30;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    DWORD written = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data() + done, static_cast<DWORD>(left < kChunk ? left : kChunk),
                     &written, nullptr)) {
      why = last_error_text();
      return false;
    }
    // A call that succeeds yet writes nothing would loop forever, so it is reported as an I/O
    // error.
    if (written == 0) {
      why = error_text(EIO);
      return false;
    }
    done += written;
  }
  return true;
}

bool File::sync(std::string& why) {
  if (::FlushFileBuffers(handle_of(handle_))) return true;
  why = last_error_text();
  return false;
}

bool File::close(std::string& why) {
  if (!valid(handle_)) return true;
  HANDLE handle = handle_of(handle_);
  // handle_ is marked closed before CloseHandle, so the destructor does not retry a close that
  // failed.
  handle_ = -1;
  if (::CloseHandle(handle)) return true;
  why = last_error_text();
  return false;
}

FILE* File::release_to_stream(const char* mode) {
  if (!valid(handle_) || !mode) {
    errno = EBADF;
    return nullptr;
  }
  // The mode letters map onto _open_osfhandle flags: 't' text else binary, '+' read-write, a
  // leading 'r' read-only, anything else write-only, and a leading 'a' adds append; "ab" gives
  // binary, write-only and append.
  int flags = std::strchr(mode, 't') ? _O_TEXT : _O_BINARY;
  if (std::strchr(mode, '+')) {
    flags |= _O_RDWR;
  } else if (mode[0] == 'r') {
    flags |= _O_RDONLY;
  } else {
    flags |= _O_WRONLY;
  }
  if (mode[0] == 'a') flags |= _O_APPEND;
  // A copy goes to the C library, so that a failure on the way leaves this
  // File holding its handle as before.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_of(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    // DuplicateHandle sets no errno, so EMFILE is reported for any failure here.
    errno = EMFILE;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), flags);
  if (fd < 0) {
    ::CloseHandle(copy);
    return nullptr;
  }
  FILE* stream = ::_fdopen(fd, mode);
  if (!stream) {
    ::_close(fd);
    return nullptr;
  }
  ::CloseHandle(handle_of(handle_));
  handle_ = -1;
  return stream;
}

bool File::lock(std::string& why) {
  // Fails at once when another handle holds the lock byte.
  if (lock_range(handle_of(handle_))) return true;
  why = last_error_text();
  return false;
}

Folder::~Folder() { close(); }

void Folder::close() {
  if (valid(lock_)) {
    // A mutex is its thread's: released here when the locking thread closes.
    ::ReleaseMutex(handle_of(lock_));
    ::CloseHandle(handle_of(lock_));
  }
  if (valid(handle_)) ::CloseHandle(handle_of(handle_));
  // Both fields return to -1, so a later open or lock starts afresh.
  handle_ = -1;
  lock_ = -1;
}

bool Folder::is_open() const { return valid(handle_); }

bool Folder::open(const std::string& path, bool create, std::string& why) {
  // Any folder opened before, and its lock, are released first.
  close();
  std::wstring wide;
  if (!wide_path(path, wide)) {
    why = last_error_text();
    return false;
  }
  if (create) {
    OwnerOnly security(kFolderSddl);
    if (!security.attributes()) {
      why = last_error_text();
      return false;
    }
    // An existing folder is accepted with whatever permissions it already has; only a folder made
    // here gets the owner-only descriptor.
    if (!::CreateDirectoryW(wide.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      why = last_error_text();
      return false;
    }
  }
  // No delete sharing: the folder cannot be renamed or removed while open.
  // The reparse point itself is opened, never what it leads to.
  HANDLE handle = ::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // ERROR_DIRECTORY at open means the name is not a folder, which gets the plainer message.
    why = ::GetLastError() == ERROR_DIRECTORY ? path + " is not a directory" : last_error_text();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    why = last_error_text();
    ::CloseHandle(handle);
    return false;
  }
  // A reparse point is refused even though it was opened, so the folder held is the named one
  // itself; a plain file is refused as well.
  if ((info.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY)) {
    why = path + " is not a directory";
    ::CloseHandle(handle);
    return false;
  }
  handle_ = stored(handle);
  path_ = path;
  return true;
}

std::string Folder::join(const std::string& name) const { return join_path(path_, name); }

// Looks the entry up by its path at call time, not through the folder handle; the time is filled
// in for whatever kind is then found.
EntryKind Folder::kind_of(const std::string& name, int64_t* modified_seconds) const {
  std::wstring wide;
  if (!wide_path(join(name), wide)) return EntryKind::kUnknown;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return is_missing(::GetLastError()) ? EntryKind::kMissing : EntryKind::kUnknown;
  }
  if (modified_seconds) *modified_seconds = unix_seconds(data.ftLastWriteTime);
  // Reparse points are tested first, so a link to a folder reports kLink, not kFolder.
  if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::kLink;
  if (data.dwFileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kDevice;
  return EntryKind::kRegular;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  std::wstring pattern;
  // A closed folder or an unconvertible pattern gives an empty list, the same as an empty folder.
  if (!is_open() || !wide_path(join("*"), pattern)) return out;
  WIN32_FIND_DATAW entry{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring name = entry.cFileName;
    // The . and .. entries are skipped; names come in the order FindNextFileW returns them.
    if (name != L"." && name != L"..") out.push_back(windows::utf8_of(name));
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  return out;
}

bool Folder::create_new(const std::string& name, File& file, std::string& why) {
  std::wstring wide;
  HANDLE handle = wide_path(join(name), wide) ? create_owner_only(wide) : INVALID_HANDLE_VALUE;
  if (handle == INVALID_HANDLE_VALUE) {
    why = last_error_text();
    return false;
  }
  // Assigning an empty File closes whatever file was held before the new handle is stored.
  file = File();
  file.handle_ = stored(handle);
  return true;
}

bool Folder::create_temporary(const std::string& final_name, File& file, std::string& temporary, std::string& why) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A name taken by someone else is passed over; so many in a row is no chance.
  for (int attempt = 0; attempt < 32; ++attempt) {
    unsigned char random[8];
    if (!::RtlGenRandom(random, sizeof(random))) {
      why = last_error_text();
      return false;
    }
    std::string name = final_name + ".";
    // Eight random bytes each pick one of the 62 letters by remainder, so "state" becomes "state."
    // plus eight letters plus ".tmp".
    for (unsigned char byte : random) name.push_back(kLetters[byte % (sizeof(kLetters) - 1)]);
    name += ".tmp";
    std::string failure;
    if (create_new(name, file, failure)) {
      temporary = name;
      return true;
    }
    // create_new leaves the creation's error code in place, so a taken name, which moves on to the
    // next try, is told apart from a real failure, which ends the loop.
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      why = failure;
      return false;
    }
  }
  // All 32 names were taken, which is reported as the file-exists message.
  why = windows::system_message(ERROR_FILE_EXISTS);
  return false;
}

bool Folder::replace(const std::string& from, const std::string& to, std::string& why) {
  std::wstring wide_from, wide_to;
  if (!wide_path(join(from), wide_from) || !wide_path(join(to), wide_to)) {
    why = last_error_text();
    return false;
  }
  // An existing target is replaced, and MOVEFILE_WRITE_THROUGH makes the call return only after
  // the move is flushed to disk.
  if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  why = last_error_text();
  return false;
}

bool Folder::remove(const std::string& name) {
  std::wstring wide;
  // Returns false for a name that cannot be converted and for a failed delete alike, with no
  // reason given.
  return wide_path(join(name), wide) && ::DeleteFileW(wide.c_str());
}

bool Folder::held_by_other(const std::string& name) const {
  std::wstring wide;
  // A name that cannot be converted counts as held rather than free.
  if (!wide_path(join(name), wide)) return true;
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A missing file is not held; any other failure to open, such as a sharing violation, counts as
  // held.
  if (handle == INVALID_HANDLE_VALUE) return !is_missing(::GetLastError());
  // The lock is taken and released at once only as a test: if this handle can take the byte, no
  // one else holds it.
  const bool free = lock_range(handle);
  if (free) unlock_range(handle);
  ::CloseHandle(handle);
  return !free;
}

bool Folder::lock() {
  if (!is_open()) return false;
  // A lock this Folder already holds is not taken again.
  if (valid(lock_)) return true;
  const std::wstring path = canonical_path(handle_of(handle_), path_);
  if (path.empty()) return false;
  wchar_t name[64];
  std::swprintf(name, sizeof(name) / sizeof(name[0]), L"Local\\pathvane-folder-%016llx",
                static_cast<unsigned long long>(fnv1a(path)));
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
  if (!mutex) return false;
  // An abandoned mutex is ours now: its holder ended without closing.
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return false;
  }
  lock_ = stored(mutex);
  return true;
}

// Adapters taking char16_t paths; a null path fails without calling the system.
uint32_t GetFileAttributesW(const char16_t* path) {
  if (!path) return platform::INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(path));
}

// Creates with default security, unlike Folder::open.
bool CreateDirectoryW(const char16_t* path) {
  return path && ::CreateDirectoryW(reinterpret_cast<const wchar_t*>(path), nullptr);
}

}  // namespace platform
