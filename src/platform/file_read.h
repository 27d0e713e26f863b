#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/huge_memory.h"

namespace tabulon::platform {

// Reads the whole file at `path` into `content` from its first byte and sets `size` to the
// number of bytes read; the file is closed before this returns. Gives the status of the file it
// read (taken on the open file, so it is that file's even if the path is replaced meanwhile).
// Only a regular file is read: a FIFO, device or socket is refused before any read ("open
// <path>: not a regular file"), so that none can block the call or feed it without end; a
// directory fails with "read <path>: is a directory". Other failures: "open <path>: <system
// text>", "read <path>: <system text>" ("cannot allocate memory" when `content` cannot grow).
Result<FileStatus> readWholeFile(const std::string& path, HugeBuffer& content, size_t& size);

}  // namespace tabulon::platform
