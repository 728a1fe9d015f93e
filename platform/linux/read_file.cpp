#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wipe.h"

namespace platform {

ReadResult read_regular_file(const std::string& path, uint64_t max_bytes, std::string& text, uint64_t& size) {
  // Checked before the open: a FIFO would block it, a device never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ReadResult::kMissing;
  if (!S_ISREG(st.st_mode)) return ReadResult::kNotRegular;
  size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return ReadResult::kTooLarge;
  // The file is checked again through the descriptor: it may have been
  // replaced since the check above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ReadResult::kMissing;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || static_cast<uint64_t>(opened.st_size) > max_bytes) {
    ::close(fd);
    return ReadResult::kChanged;
  }
  // read(2) into one buffer of ours, so that no stream buffer keeps a copy.
  std::string bytes(static_cast<size_t>(opened.st_size), '\0');
  size_t done = 0;
  bool whole = true;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A file that grew since the check is refused, not read further.
  char extra = 0;
  const bool grew = whole && ::read(fd, &extra, 1) != 0;
  wipe(&extra, 1);
  ::close(fd);
  if (!whole || grew) {
    wipe(bytes.data(), bytes.size());
    return ReadResult::kChanged;
  }
  text = std::move(bytes);
  return ReadResult::kOk;
}

}  // namespace platform
