#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tabulon::workbook {

constexpr int kMaxColumn = 16384;  // XFD
constexpr int kMaxRow = 1048576;

struct CellRef {
  int column = 0;  // 1 (A) to 16384 (XFD)
  int row = 0;     // 1 to 1048576
};

// Start column, start row, end column, end row, as the range text gives them (not reordered).
struct RangeCorners {
  int startColumn = 0;
  int startRow = 0;
  int endColumn = 0;
  int endRow = 0;
};

// Parses a cell reference such as "B7", "$b$07" or "XFD1048576" into column and row. "A0", "1A"
// and "" fail with `cannot convert cell "A0" to coordinates: invalid cell name "A0"`; "A1B2"
// with `invalid column name "A1B"`; "A1048577" with "row number exceeds maximum limit"; "XFE1"
// with the column-number message.
Result<CellRef> parseCellRef(std::string_view text);

// The column number of column letters in either case ("aa" is 27). Anything but letters fails
// with `invalid column name "..."`, a column beyond XFD with the column-number message.
Result<int> columnNumber(std::string_view letters);

// The upper-case letters of a column from 1 to 16384 (unchecked).
std::string columnLetters(int column);

// The canonical reference "B7" of a column and row; "invalid cell reference [0, 7]" below 1,
// "row number exceeds maximum limit" or the column-number message beyond the sheet.
Result<std::string> cellName(int column, int row);

// Appends the canonical reference of a column and row that are known to be valid.
void appendCellName(std::string& out, int column, int row);

// Splits a range at its first ":" and converts both corners: "B6:D13", "C5" (a one-cell range).
// Failures are `invalid range start "...": ...` and `invalid range end "...": ...`.
Result<RangeCorners> parseRange(std::string_view text);

// "the column number must be greater than or equal to 1 and less than or equal to 16384"
Error columnNumberError();

}  // namespace tabulon::workbook
