#pragma once

#include <string>
#include <string_view>

namespace tabulon {

// Lexical normalisation of a slash-separated path: repeated separators collapse, "." elements
// go, ".." elements resolve against the element before them (and vanish at the root), a
// trailing separator goes; the empty path becomes ".". Nothing is looked up on disk.
std::string normalizePath(std::string_view path);

}  // namespace tabulon
