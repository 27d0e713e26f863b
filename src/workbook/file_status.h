#pragma once

// A file's identity and times, as a kept copy of its content is checked against them. (The same
// interface as the platform layer's; this file stands in for it until that layer is in place.)

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tabulon::workbook {

struct FileStatus {
  uint64_t device = 0;  // with inode: the file's identity
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, ns since the Unix epoch
  int64_t changedNs = 0;   // status change time (ctime)
  bool operator==(const FileStatus&) const = default;
};

// The status of the file `path` names, symbolic links followed. Fails with the open message's
// shape: "open <path>: <system text>".
Result<FileStatus> fileStatus(const std::string& path);

// Now on the clock file times are stamped with (CLOCK_REALTIME), ns since the Unix epoch.
int64_t wallClockNs();

}  // namespace tabulon::workbook
