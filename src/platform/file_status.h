#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tabulon::platform {

// What the system says of a file: its identity and size, and the times a change to it moves.
struct FileStatus {
  uint64_t device = 0;  // with inode: the file's identity (volume serial on Windows)
  uint64_t inode = 0;   // (file index on Windows)
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, ns since the Unix epoch
  int64_t changedNs = 0;   // status change time (ctime); on Windows the ChangeTime or, if
                           // unavailable, the last-write time
  bool operator==(const FileStatus&) const = default;
};

// The status of the file `path` names, symbolic links followed. Fails with the open message's
// shape: "open <path>: <system text>".
Result<FileStatus> fileStatus(const std::string& path);

// Now on the clock file times are stamped with (CLOCK_REALTIME), ns since the Unix epoch.
int64_t wallClockNs();

}  // namespace tabulon::platform
