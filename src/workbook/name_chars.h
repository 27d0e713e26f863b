#pragma once

#include <cstdint>
#include <span>

namespace tabulon::workbook {

// An inclusive range of Unicode code points.
struct CodePointRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// The ranges above ASCII of the characters a defined name may start with, and of those that may
// follow its first character: sorted, disjoint, all within the Basic Multilingual Plane.
std::span<const CodePointRange> nameStartRanges();
std::span<const CodePointRange> nameFollowRanges();

// A defined name may start with A-Z, a-z, "\", "_" or a character of the start ranges.
bool isNameStartChar(uint32_t codePoint);
// Later characters may also be ".", "?", 0-9 or a character of the follow ranges.
bool isNameFollowChar(uint32_t codePoint);

}  // namespace tabulon::workbook
