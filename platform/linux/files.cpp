/*
 * Linux side of the file interface. Every name is resolved relative to an open folder descriptor,
 * links are never followed, and new files are made with O_EXCL and mode 0600. File and Folder each
 * own one descriptor, which their destructors close. A file from create_temporary can be synced
 * and then put in place by replace. The Windows-named queries map onto lstat and mkdir.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/codec.h"
#include "platform/fd_write.h"

namespace platform {
namespace {

int fd_of(intptr_t handle) { return static_cast<int>(handle); }

std::string last_error_text() { return error_text(errno); }

std::string utf8_of(const char16_t* path) {
  std::string out;
  if (!path) return out;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0);
  // The count includes the terminating NUL, so 1 or less means an empty or unconvertible path.
  if (bytes <= 1) return out;
  out.resize(static_cast<size_t>(bytes));
  if (WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), bytes) != bytes) return {};
  // Drops that NUL from the string's length.
  out.resize(static_cast<size_t>(bytes - 1));
  return out;
}

}  // namespace

const char16_t kPathSeparator[] = u"/";

std::string error_text(int error) { return std::strerror(error); }

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed rather than leaked.
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

bool File::is_open() const { return handle_ >= 0; }

bool File::write_all(const std::string& bytes, std::string& why) {
  if (platform::write_all(fd_of(handle_), bytes)) return true;
  why = last_error_text();
  return false;
}

bool File::sync(std::string& why) {
  if (::fsync(fd_of(handle_)) == 0) return true;
  why = last_error_text();
  return false;
}

bool File::close(std::string& why) {
  if (handle_ < 0) return true;
  const int fd = fd_of(handle_);
  // Cleared before the call, so the File counts as closed even when close reports an error.
  handle_ = -1;
  if (::close(fd) == 0) return true;
  why = last_error_text();
  return false;
}

FILE* File::release_to_stream(const char* mode) {
  FILE* stream = ::fdopen(fd_of(handle_), mode);
  // On failure the File keeps the descriptor, and its destructor still closes it.
  if (stream) handle_ = -1;
  return stream;
}

bool File::lock(std::string& why) {
  // Non-blocking: a lock held elsewhere fails at once rather than waiting.
  if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return true;
  why = last_error_text();
  return false;
}

Folder::~Folder() { close(); }

void Folder::close() {
  if (handle_ >= 0) ::close(fd_of(handle_));
  handle_ = -1;
  lock_ = -1;
}

bool Folder::is_open() const { return handle_ >= 0; }

bool Folder::open(const std::string& path, bool create, std::string& why) {
  close();
  // An existing folder is accepted; only other mkdir failures stop the open.
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    why = last_error_text();
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a link in the final place fail with ELOOP, and O_DIRECTORY makes a
    // non-folder fail with ENOTDIR; both get the same message.
    why = errno == ENOTDIR || errno == ELOOP ? path + " is not a directory" : last_error_text();
    return false;
  }
  handle_ = fd;
  path_ = path;
  return true;
}

std::string Folder::join(const std::string& name) const { return join_path(path_, name); }

EntryKind Folder::kind_of(const std::string& name, int64_t* modified_seconds) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link as kLink rather than as what it points to, and
  // modified_seconds is set only when the entry was found.
  if (::fstatat(fd_of(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryKind::kMissing : EntryKind::kUnknown;
  }
  if (modified_seconds) *modified_seconds = static_cast<int64_t>(st.st_mtime);
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return EntryKind::kDevice;
  return EntryKind::kOther;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> out;
  // Uses a duplicate because closedir closes the descriptor fdopendir was given, and the folder
  // must keep its own.
  const int list_fd = ::dup(fd_of(handle_));
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(dir);
  return out;
}

bool Folder::create_new(const std::string& name, File& file, std::string& why) {
  // O_EXCL: whatever is at the name is not ours.
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC,
                          0600);
  if (fd < 0) {
    why = last_error_text();
    return false;
  }
  // The umask may have taken the owner's write bit.
  if (::fchmod(fd, 0600) != 0) {
    // The reason is kept before closing, and then the new file is removed so that no file with
    // other permissions stays behind.
    why = last_error_text();
    ::close(fd);
    ::unlinkat(fd_of(handle_), name.c_str(), 0);
    return false;
  }
  file = File();
  file.handle_ = fd;
  return true;
}

bool Folder::create_temporary(const std::string& final_name, File& file, std::string& temporary, std::string& why) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // A name taken by someone else is passed over; so many in a row is no chance.
  for (int attempt = 0; attempt < 32; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      why = last_error_text();
      return false;
    }
    std::string name = final_name + ".";
    // Eight characters from 62 letters each, for example "report.txt.Ab3k9Zq1.tmp" for report.txt.
    for (unsigned char byte : random) name.push_back(kLetters[byte % (sizeof(kLetters) - 1)]);
    name += ".tmp";
    // A long final name fails with ENAMETOOLONG before any file is made, instead of being
    // shortened.
    if (name.size() > NAME_MAX) {
      why = error_text(ENAMETOOLONG);
      return false;
    }
    std::string failure;
    if (create_new(name, file, failure)) {
      temporary = name;
      return true;
    }
    // Only a name collision tries again; any other failure ends at once with create_new's reason.
    if (errno != EEXIST) {
      why = failure;
      return false;
    }
  }
  why = error_text(EEXIST);
  return false;
}

bool Folder::replace(const std::string& from, const std::string& to, std::string& why) {
  // Both names are in the same folder, so the rename replaces to in one step.
  if (::renameat(fd_of(handle_), from.c_str(), fd_of(handle_), to.c_str()) == 0) return true;
  why = last_error_text();
  return false;
}

bool Folder::remove(const std::string& name) { return ::unlinkat(fd_of(handle_), name.c_str(), 0) == 0; }

bool Folder::held_by_other(const std::string& name) const {
  // O_NONBLOCK keeps a FIFO at the name from blocking the open. A missing name counts as not held,
  // and any other open failure counts as held.
  const int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

bool Folder::lock() {
  int result;
  // Waits without limit, restarting only when a signal interrupts the wait.
  while ((result = ::flock(fd_of(handle_), LOCK_EX)) != 0 && errno == EINTR) {
  }
  // The lock goes with the folder's descriptor.
  if (result == 0) lock_ = handle_;
  return result == 0;
}

uint32_t GetFileAttributesW(const char16_t* path) {
  struct stat st {};
  const std::string narrow = utf8_of(path);
  // lstat is used, so a symbolic link reports as a reparse point rather than as its target.
  if (narrow.empty() || ::lstat(narrow.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0x80u;  // FILE_ATTRIBUTE_NORMAL
}

bool CreateDirectoryW(const char16_t* path) {
  const std::string narrow = utf8_of(path);
  return !narrow.empty() && ::mkdir(narrow.c_str(), 0755) == 0;
}

}  // namespace platform
