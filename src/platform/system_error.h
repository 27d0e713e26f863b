#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::platform {

// The operating system's text for an error number (errno here; the C runtime's errno values
// on Windows too), in lower case as users read it: ENOENT gives "no such file or directory",
// EACCES "permission denied".
std::string systemErrorText(int code);

// "<op> <path>: <text>", as in "open /tmp/a.xlsx: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int code);

// systemError for the error the last failed system call left in this thread.
Error lastSystemError(std::string_view op, std::string_view path);

}  // namespace tabulon::platform
