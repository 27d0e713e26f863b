#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/confined_path.h"
#include "platform/file_descriptor.h"
#include "platform/file_read.h"
#include "platform/system_error.h"
#include "platform/unix_status.h"

namespace tabulon::platform {

Result<FileStatus> readWholeFile(const std::string& path, HugeBuffer& content, size_t& size) {
  size = 0;
  // The system would read the path only up to its first NUL, which names another file.
  if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return systemError("open", path, errno);
  // What is read is the file this handle reached, whatever the path names by now.
  if (Status allowed = checkHandleAllowed(file.get(), path); !allowed.ok()) return allowed.error();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return systemError("open", path, errno);
  if (S_ISDIR(info.st_mode)) return systemError("read", path, EISDIR);
  if (!S_ISREG(info.st_mode)) return Error("open " + path + ": not a regular file");
  size_t expected = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  // One byte more than the size the file claims, so that its end shows as a short read.
  if (!content.reserve(expected + 1)) return systemError("read", path, ENOMEM);
  size_t filled = 0;
  for (;;) {
    if (filled == content.capacity() && !content.reserve(content.capacity() * 2)) {
      return systemError("read", path, ENOMEM);
    }
    ssize_t n = ::read(file.get(), content.data() + filled, content.capacity() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    size = filled;
  }
  return statusOf(info);
}

}  // namespace tabulon::platform
