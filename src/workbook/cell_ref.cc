/*
 * Converts between A1-style cell names and column and row numbers, bounded by kMaxColumn and
 * kMaxRow. parseCellRef splits the text into a column part and a row part and drops any "$"
 * markers. It hands the letters to columnNumber and the digits to parseRowNumber. cellName and
 * appendCellName go the other way through columnLetters. parseRange applies parseCellRef to each
 * side of the first colon.
 */
#include "workbook/cell_ref.h"

#include <charconv>
#include <iterator>
#include <optional>

namespace tabulon::workbook {

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Error invalidCellName(std::string_view text) {
  return Error("cannot convert cell " + quote(text) + " to coordinates: invalid cell name " +
               quote(text));
}

// A decimal integer with an optional sign and leading zeros; nothing for any other text. A
// value too large for 64 bits comes back as INT64_MAX, which no row reaches.
std::optional<int64_t> parseRowNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value is at INT64_MAX/10 or above, it saturates instead of multiplying, so value *
    // 10 cannot overflow. The saturated value, or its negation, is then refused by parseCellRef's
    // range checks.
    if (value < INT64_MAX / 10)
      value = value * 10 + (c - '0');
    else
      value = INT64_MAX;
  }
  return negative ? -value : value;
}

}  // namespace

Error columnNumberError() {
  return Error("the column number must be greater than or equal to 1 and less than or equal to " +
               std::to_string(kMaxColumn));
}

Result<int> columnNumber(std::string_view letters) {
  if (letters.empty()) return Error("invalid column name " + quote(letters));
  for (char c : letters) {
    if (!isLetter(c)) return Error("invalid column name " + quote(letters));
  }
  int64_t column = 0;
  for (char c : letters) {
    // This is base 26 with no zero digit; c | 0x20 lowers the letter. Example: "XFD" gives (24 *
    // 26 + 6) * 26 + 4 = 16384. The check inside the loop stops long inputs before int64 could
    // overflow.
    column = column * 26 + ((c | 0x20) - 'a' + 1);
    if (column > kMaxColumn) return columnNumberError();
  }
  return static_cast<int>(column);
}

Result<CellRef> parseCellRef(std::string_view text) {
  if (text.empty() || !(isLetter(text[0]) || text[0] == '$')) return invalidCellName(text);
  // The column part runs to the last letter or "$", wherever it stands.
  size_t split = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Digits that come before the last letter fall into the column part; for "A1B2" that part is
    // "A1B", which columnNumber rejects.
    if (isLetter(text[i]) || text[i] == '$') split = i + 1;
  }
  std::string_view columnPart = text.substr(0, split);
  std::string_view rowPart = text.substr(split);
  if (rowPart.empty()) return invalidCellName(text);
  std::optional<int64_t> row = parseRowNumber(rowPart);
  // A zero, negative or non-numeric row, such as "A0" or "A-3", counts as an invalid name rather
  // than an out-of-range one.
  if (!row || *row <= 0) return invalidCellName(text);
  // The row is checked before the column, so "XFE1048577" reports the row limit.
  if (*row > kMaxRow) return Error("row number exceeds maximum limit");
  // The usual spelling (letters alone) is read in place; "$" markers cost a copy.
  std::string letters;
  std::string_view columnLetters = columnPart;
  if (columnPart.find('$') != std::string_view::npos) {
    for (char c : columnPart) {
      if (c != '$') letters.push_back(c);
    }
    columnLetters = letters;
  }
  Result<int> column = columnNumber(columnLetters);
  if (!column.ok()) return column.error();
  return CellRef{column.value(), static_cast<int>(*row)};
}

std::string columnLetters(int column) {
  char buffer[8];
  size_t n = 0;
  // Letters come out least significant first and are reversed on return. Subtracting 1 first
  // accounts for the missing zero digit. Example: 28 gives (27 % 26) = 1, "B", then 27 / 26 = 1,
  // "A", so "AB". A column of 0 or less gives "".
  while (column > 0 && n < sizeof buffer) {
    int digit = (column - 1) % 26;
    buffer[n++] = static_cast<char>('A' + digit);
    column = (column - 1) / 26;
  }
  return std::string(std::make_reverse_iterator(buffer + n), std::make_reverse_iterator(buffer));
}

void appendCellName(std::string& out, int column, int row) {
  out += columnLetters(column);
  char digits[16];
  // Sixteen bytes hold any int in decimal, so ec is not checked.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row);
  out.append(digits, end);
}

Result<std::string> cellName(int column, int row) {
  // Below-1 values are reported first, then the row limit, then the column limit.
  if (column < 1 || row < 1) {
    return Error("invalid cell reference [" + std::to_string(column) + ", " + std::to_string(row) +
                 "]");
  }
  if (row > kMaxRow) return Error("row number exceeds maximum limit");
  if (column > kMaxColumn) return columnNumberError();
  std::string name;
  appendCellName(name, column, row);
  return name;
}

Result<RangeCorners> parseRange(std::string_view text) {
  // Without a colon, substr(0, npos) takes the whole text, and the range is a single cell. Any
  // further colon stays in the end text and makes that corner fail to parse.
  size_t colon = text.find(':');
  std::string_view start = text.substr(0, colon);
  Result<CellRef> first = parseCellRef(start);
  if (!first.ok()) return wrap("invalid range start " + quote(start), first.error());
  RangeCorners corners{first.value().column, first.value().row, first.value().column,
                       first.value().row};
  if (colon == std::string_view::npos) return corners;
  std::string_view end = text.substr(colon + 1);
  Result<CellRef> second = parseCellRef(end);
  if (!second.ok()) return wrap("invalid range end " + quote(end), second.error());
  corners.endColumn = second.value().column;
  corners.endRow = second.value().row;
  return corners;
}

}  // namespace tabulon::workbook
