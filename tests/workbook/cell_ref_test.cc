/*
 * Pins down the cell and range parsing and naming functions with tables of cases. Each case runs
 * under SCOPED_TRACE so that a failure names its input, and error cases compare the exact message
 * text. The naming test also parses each name back, checking that cellName() and parseCellRef()
 * invert each other for canonical names.
 */
#include "workbook/cell_ref.h"

#include <gtest/gtest.h>

namespace tabulon::workbook {
namespace {

// Accepted spellings include lowercase letters, $ anchors on either part, leading zeros and a +
// sign on the row. Columns count in base 26 with A = 1: AA is 1×26 + 1 = 27, AZ is 1×26 + 26 = 52,
// and XFD is 24×676 + 6×26 + 4 = 16384.
TEST(CellRefTest, ParsesEveryAcceptedSpelling) {
  const struct {
    const char* text;
    int column;
    int row;
  } cases[] = {
      {"A1", 1, 1},
      {"a1", 1, 1},
      {"$A$1", 1, 1},
      {"A$1", 1, 1},
      {"$A1", 1, 1},
      {"A01", 1, 1},
      {"A+1", 1, 1},
      {"Z9", 26, 9},
      {"AA10", 27, 10},
      {"az3", 52, 3},
      {"XFD1048576", 16384, 1048576},
      {"$x$f$d7", 16384, 7},
      {"B000007", 2, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CellRef> ref = parseCellRef(c.text);
    // ASSERT stops the case before value() is read on a failed result, and the streamed text shows
    // the parser's message.
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    EXPECT_EQ(ref.value().column, c.column);
    EXPECT_EQ(ref.value().row, c.row);
  }
}

// Inputs that do not split into letters followed by digits get the wrapped "cannot convert cell"
// message. Inputs that end in digits but whose front is not pure letters quote that front, without
// $, as the column name: "A1B2" reports "A1B", and "$1" reports an empty name. Rows past 1048576
// and columns past 16384, including huge ones, get fixed limit messages.
TEST(CellRefTest, RefusesInvalidReferencesWithTheirMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", R"(cannot convert cell "" to coordinates: invalid cell name "")"},
      {" A1", R"(cannot convert cell " A1" to coordinates: invalid cell name " A1")"},
      {"A 1", R"(cannot convert cell "A 1" to coordinates: invalid cell name "A 1")"},
      {"A0", R"(cannot convert cell "A0" to coordinates: invalid cell name "A0")"},
      {"A-1", R"(cannot convert cell "A-1" to coordinates: invalid cell name "A-1")"},
      {"1A", R"(cannot convert cell "1A" to coordinates: invalid cell name "1A")"},
      {"A", R"(cannot convert cell "A" to coordinates: invalid cell name "A")"},
      {"A1.5", R"(cannot convert cell "A1.5" to coordinates: invalid cell name "A1.5")"},
      {"C5X", R"(cannot convert cell "C5X" to coordinates: invalid cell name "C5X")"},
      {"A1B2", R"(invalid column name "A1B")"},
      {"B2:C3", R"(invalid column name "B2:C")"},
      {"$1", R"(invalid column name "")"},
      {"A1048577", "row number exceeds maximum limit"},
      {"A99999999999999999999999", "row number exceeds maximum limit"},
      {"XFE1",
       "the column number must be greater than or equal to 1 and less than or equal to "
       "16384"},
      {"ZZZZZZZZZZZZZZZZZZZZ1",
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CellRef> ref = parseCellRef(c.text);
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().message(), c.message);
  }
}

// 702 is ZZ (26×26 + 26), and 703 is AAA, the first three-letter column.
TEST(CellRefTest, NamesCellsCanonically) {
  const struct {
    int column;
    int row;
    const char* name;
  } cases[] = {
      {1, 1, "A1"},    {26, 100, "Z100"}, {27, 7, "AA7"},
      {702, 1, "ZZ1"}, {703, 1, "AAA1"},  {16384, 1048576, "XFD1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> name = cellName(c.column, c.row);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), c.name);
    Result<CellRef> back = parseCellRef(name.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().column, c.column);
    EXPECT_EQ(back.value().row, c.row);
  }
}

// A zero or negative coordinate reports both values in brackets. A coordinate that is positive but
// too large gets the same limit message that parseCellRef() gives.
TEST(CellRefTest, NamingRefusesPositionsOffTheSheet) {
  const struct {
    int column;
    int row;
    const char* message;
  } cases[] = {
      {0, 1, "invalid cell reference [0, 1]"},
      {1, 0, "invalid cell reference [1, 0]"},
      {-3, -4, "invalid cell reference [-3, -4]"},
      {1, 1048577, "row number exceeds maximum limit"},
      {16385, 1,
       "the column number must be greater than or equal to 1 and less than or equal to 16384"},
  };
  for (const auto& c : cases) {
    Result<std::string> name = cellName(c.column, c.row);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().message(), c.message);
  }
}

// Corners keep the order they were written in, so "D13:B6" is not swapped, and a single cell
// yields equal start and end corners.
TEST(CellRefTest, ParseRangeGivesCornersAsWritten) {
  const struct {
    const char* text;
    RangeCorners corners;
  } cases[] = {
      {"B6:D13", {2, 6, 4, 13}},
      {"C5", {3, 5, 3, 5}},
      {"b6:$D$13", {2, 6, 4, 13}},
      {"D13:B6", {4, 13, 2, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<RangeCorners> range = parseRange(c.text);
    ASSERT_TRUE(range.ok()) << range.error().message();
    EXPECT_EQ(range.value().startColumn, c.corners.startColumn);
    EXPECT_EQ(range.value().startRow, c.corners.startRow);
    EXPECT_EQ(range.value().endColumn, c.corners.endColumn);
    EXPECT_EQ(range.value().endRow, c.corners.endRow);
  }
}

// Errors name which corner failed and quote its text before the cell error. Only the first colon
// splits, so "A1:B2:C3" has the end "B2:C3", and text without a colon is parsed as the start
// alone.
TEST(CellRefTest, ParseRangeNamesTheFailingPiece) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"B6:",
       R"(invalid range end "": cannot convert cell "" to coordinates: invalid cell name "")"},
      {"A1:B2:C3", R"(invalid range end "B2:C3": invalid column name "B2:C")"},
      {"A0",
       R"(invalid range start "A0": cannot convert cell "A0" to coordinates: invalid cell name "A0")"},
      {"A1048577", R"(invalid range start "A1048577": row number exceeds maximum limit)"},
      {":A1",
       R"(invalid range start "": cannot convert cell "" to coordinates: invalid cell name "")"},
      {"",
       R"(invalid range start "": cannot convert cell "" to coordinates: invalid cell name "")"},
      {"A1:\"x\"",
       R"(invalid range end "\"x\"": cannot convert cell "\"x\"" to coordinates: invalid cell name "\"x\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<RangeCorners> range = parseRange(c.text);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tabulon::workbook
