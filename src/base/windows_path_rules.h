#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon {

// Refuses, by its text alone, a path that Windows would read as something other than the plain
// file it shows: a device path (\\.\... or \??\..., and \\?\ followed by anything but a drive
// letter or UNC\server\share), an element that is a reserved device name (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-9, LPT0-9, the last two also with a superscript digit; any letter case,
// with any extension or trailing spaces), an alternate data stream ("book.xlsx:stream", any ':'
// past a leading drive), an element ending in a dot or a space (Windows drops them and opens
// another name). "." and ".." are ordinary elements. Both separators count. The message names
// the path and why, such as `"C:\data\CON.xlsx" names the device "CON", not a file`.
Status checkWindowsPathText(std::string_view path);

// The network share a path names in any of its spellings (\\server\share\..., //server/share,
// \\?\UNC\server\share\..., mixed separators), as "\\server\share"; nothing for other paths.
std::optional<std::string> uncShareOf(std::string_view path);

}  // namespace tabulon
