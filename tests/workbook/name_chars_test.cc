/*
 * Checks the two code point tables behind isNameStartChar and isNameFollowChar. It checks their
 * exact sizes, the ranges they share at the head, some ranges looked up anywhere in each table,
 * their last ranges, and that each table is sorted with gaps between ranges. It then scans every
 * code point to confirm that each start character may also follow. Sample points placed at range
 * edges are checked for membership in both tables.
 */
#include "workbook/name_chars.h"

#include <gtest/gtest.h>

#include <ios>
#include <span>
#include <vector>

namespace tabulon::workbook {
namespace {

TEST(NameCharsTest, TablesHoldTheFixedRows) {
  auto same = [](CodePointRange a, CodePointRange b) {
    return a.first == b.first && a.last == b.last;
  };
  // Both tables begin with these same six ranges.
  const std::vector<CodePointRange> head = {{0xA1, 0xA1}, {0xA4, 0xA4}, {0xA7, 0xA8},
                                            {0xAA, 0xAA}, {0xAD, 0xAD}, {0xAF, 0xBA}};
  const struct {
    const char* label;
    std::span<const CodePointRange> ranges;
    size_t count;
    // The seventh range is where the tables first differ: it ends at 0x2B8 for start and at 0x377
    // for follow.
    CodePointRange lastOfHead;
    std::vector<CodePointRange> telling;
    CodePointRange last;
  } cases[] = {
      {"start",
       nameStartRanges(),
       443,
       {0xBC, 0x2B8},
       {{0x4E00, 0x9FC3}, {0xAC00, 0xD7A3}, {0xE000, 0xF848}},
       {0xFFE0, 0xFFE6}},
      {"follow",
       nameFollowRanges(),
       425,
       {0xBC, 0x377},
       {{0x2460, 0x269D}, {0x4DC0, 0x9FC3}, {0xAC00, 0xD7A3}},
       {0xFFF9, 0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Asserted, so the indexing by head.size() and back() below never reads past the span.
    ASSERT_EQ(c.ranges.size(), c.count);
    for (size_t i = 0; i < head.size(); ++i) EXPECT_TRUE(same(c.ranges[i], head[i])) << i;
    EXPECT_TRUE(same(c.ranges[head.size()], c.lastOfHead));
    for (CodePointRange telling : c.telling) {
      bool found = false;
      for (CodePointRange range : c.ranges) found = found || same(range, telling);
      EXPECT_TRUE(found) << std::hex << telling.first;
    }
    EXPECT_TRUE(same(c.ranges.back(), c.last));
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_LE(c.ranges[i].first, c.ranges[i].last) << i;
      // Sorted and disjoint, and not even touching: touching ranges would be one range.
      if (i > 0) {
        // Requiring last + 1 < first rejects overlap and adjacency alike: ranges {0xA1,0xA1} and
        // {0xA2,0xA2} would fail, since 0xA2 is not less than 0xA2.
        EXPECT_LT(c.ranges[i - 1].last + 1, c.ranges[i].first) << i;
      }
    }
  }
}

TEST(NameCharsTest, EveryStartCharacterMayFollow) {
  // Covers the whole code point space up to 0x10FFFF. ASSERT stops at the first start character
  // that cannot follow, so a broken table reports one failure, not thousands.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isNameStartChar(c)) {
      ASSERT_TRUE(isNameFollowChar(c)) << std::hex << c;
    }
  }
}

// Most points sit just inside or just outside a range edge, for example 0x9FC3 in both tables and
// 0x9FC4 in neither, and 0xF849 in follow only. Points above 0xFFFF are in neither table.
TEST(NameCharsTest, Membership) {
  const struct {
    uint32_t codePoint;
    bool start;
    bool follow;
  } cases[] = {
      {'A', true, true},       {'z', true, true},       {'_', true, true},
      {'\\', true, true},      {'0', false, true},      {'9', false, true},
      {'.', false, true},      {'?', false, true},      {' ', false, false},
      {'-', false, false},     {'!', false, false},     {'$', false, false},
      {'@', false, false},     {'~', false, false},     {0x00, false, false},
      {0x7F, false, false},    {0xA0, false, false},    {0xA1, true, true},
      {0xA2, false, false},    {0xBB, false, false},    {0xBC, true, true},
      {0x2B8, true, true},     {0x300, false, true},    {0x377, true, true},
      {0x378, false, false},   {0x2460, false, true},   {0x4DC0, true, true},
      {0x4DFF, false, true},   {0x4E00, true, true},    {0x9FC3, true, true},
      {0x9FC4, false, false},  {0xAC00, true, true},    {0xD7A3, true, true},
      {0xD7A4, false, false},  {0xE000, true, true},    {0xF848, true, true},
      {0xF849, false, true},   {0xFFE6, true, true},    {0xFFE7, false, false},
      {0xFFFD, false, true},   {0xFFFE, false, false},  {0xFFFF, false, false},
      {0x10000, false, false}, {0x20000, false, false}, {0x1F600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << c.codePoint);
    EXPECT_EQ(isNameStartChar(c.codePoint), c.start);
    EXPECT_EQ(isNameFollowChar(c.codePoint), c.follow);
  }
}

}  // namespace
}  // namespace tabulon::workbook
