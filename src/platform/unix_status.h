/*
 * Converts a struct stat into a FileStatus for the Unix implementations. Device and inode give the
 * file's identity, a negative size is clamped to 0, and the times become nanoseconds since the
 * epoch.
 */
#pragma once

// Shared by the Unix implementations only: a FileStatus from a struct stat.

#include <sys/stat.h>

#include "platform/file_status.h"

namespace tabulon::platform {

inline FileStatus statusOf(const struct stat& info) {
  FileStatus status;
  status.device = static_cast<uint64_t>(info.st_dev);
  status.inode = static_cast<uint64_t>(info.st_ino);
  status.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
#if defined(__APPLE__)
  // The seconds are widened to int64_t before the multiplication, so a 32-bit time_t cannot
  // overflow.
  status.modifiedNs = int64_t{info.st_mtimespec.tv_sec} * 1000000000 + info.st_mtimespec.tv_nsec;
  status.changedNs = int64_t{info.st_ctimespec.tv_sec} * 1000000000 + info.st_ctimespec.tv_nsec;
#else
  status.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  status.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
#endif
  return status;
}

}  // namespace tabulon::platform
