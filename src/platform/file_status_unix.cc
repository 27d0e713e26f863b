#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/file_status.h"
#include "platform/system_error.h"
#include "platform/unix_status.h"

namespace tabulon::platform {

Result<FileStatus> fileStatus(const std::string& path) {
  // The system would read the path only up to its first NUL, which names another file.
  if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("open", path, errno);
  return statusOf(info);
}

int64_t wallClockNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace tabulon::platform
