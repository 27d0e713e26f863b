/*
 * Classifies code points for defined names: ASCII is decided by fixed character tests, and
 * everything above it by a binary search in the sorted, disjoint range tables that
 * nameStartRanges() and nameFollowRanges() also expose.
 */
#include "workbook/name_chars.h"

#include <algorithm>

namespace tabulon::workbook {

namespace {

#include "workbook/name_chars_table.inc"

bool inRanges(std::span<const CodePointRange> ranges, uint32_t codePoint) {
  // upper_bound finds the first range starting after the code point, so only the range before it
  // can hold it: with ranges {10,20} and {30,40}, 25 lands after {10,20} and fails since 25 > 20.
  auto after = std::upper_bound(
      ranges.begin(), ranges.end(), codePoint,
      [](uint32_t value, const CodePointRange& range) { return value < range.first; });
  return after != ranges.begin() && codePoint <= std::prev(after)->last;
}

bool isAsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::span<const CodePointRange> nameStartRanges() { return kNameStartRanges; }
std::span<const CodePointRange> nameFollowRanges() { return kNameFollowRanges; }

bool isNameStartChar(uint32_t codePoint) {
  if (codePoint < 0x80) return isAsciiLetter(codePoint) || codePoint == '\\' || codePoint == '_';
  return inRanges(kNameStartRanges, codePoint);
}

bool isNameFollowChar(uint32_t codePoint) {
  if (codePoint < 0x80) {
    return isAsciiLetter(codePoint) || codePoint == '\\' || codePoint == '_' || codePoint == '.' ||
           codePoint == '?' || (codePoint >= '0' && codePoint <= '9');
  }
  return inRanges(kNameFollowRanges, codePoint);
}

}  // namespace tabulon::workbook
