/*
 * Reads a file's identity (device and inode), its size and its modification and change times
 * through stat(), and reads the current CLOCK_REALTIME time, turning each timespec into
 * nanoseconds since the Unix epoch.
 */
#include "workbook/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/system_error.h"

namespace tabulon::workbook {

namespace {

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_nsec);
}

}  // namespace

Result<FileStatus> fileStatus(const std::string& path) {
  // A NUL inside the path would make c_str() name a shorter path, so such a path fails with EINVAL
  // before stat() is tried.
  if (path.find('\0') != std::string::npos) return systemError("open", path, EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError("open", path, errno);
  FileStatus status;
  status.device = static_cast<uint64_t>(info.st_dev);
  status.inode = static_cast<uint64_t>(info.st_ino);
  status.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  status.modifiedNs = nanoseconds(info.st_mtim);
  status.changedNs = nanoseconds(info.st_ctim);
  return status;
}

int64_t wallClockNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace tabulon::workbook
