#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon {

// The operating system's text for an errno value, in lower case as users read it:
// ENOENT gives "no such file or directory", EACCES "permission denied".
std::string systemErrorText(int errnoValue);

// "<op> <path>: <text>", as in "open /tmp/a.xlsx: no such file or directory".
Error systemError(std::string_view op, std::string_view path, int errnoValue);

}  // namespace tabulon
