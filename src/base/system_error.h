#pragma once

#include <string_view>

#include "base/error.h"

namespace tabulon {

// "<op> <path>: <text>", as in "open /tmp/a.xlsx: no such file or directory". The text is the
// operating system's, from platform/system_error.h.
Error systemError(std::string_view op, std::string_view path, std::string_view text);

}  // namespace tabulon
