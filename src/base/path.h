#pragma once

#include <string>
#include <string_view>

namespace tabulon {

// Lexical normalisation of a slash-separated path: repeated separators collapse, "." elements
// go, ".." elements resolve against the element before them (and vanish at the root), a
// trailing separator goes; the empty path becomes ".". Nothing is looked up on disk.
std::string normalizePath(std::string_view path);

// The same for a path in Windows' form: backslash and slash both separate, and what comes before
// the first element stays as the path's root: a drive (C: for that drive's current folder, C:\ for
// its root; the letter in upper case), a share (\\server\share, which ".." never leaves), the root
// of the current drive (\), or the \\?\ and \\.\ prefixes of long paths and devices with the
// drive or share that follows. The result separates with backslashes.
std::string normalizeWindowsPath(std::string_view path);

// A file's path as this system writes it in messages and compares it: normalizeWindowsPath on
// Windows, normalizePath elsewhere.
std::string normalizeFilePath(std::string_view path);

// The characters that separate a file path's elements on this system.
#if defined(_WIN32)
inline constexpr std::string_view kFileSeparators = "\\/";
#else
inline constexpr std::string_view kFileSeparators = "/";
#endif

// True when a file path is relative to the current folder: it has no root (on Windows neither a
// drive nor a leading separator).
bool isRelativeFilePath(std::string_view path);

}  // namespace tabulon
