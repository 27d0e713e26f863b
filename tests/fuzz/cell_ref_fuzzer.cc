// A cell reference and a range through their parsers; whatever parses converts back to a
// canonical reference that parses to the same place.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "workbook/cell_ref.h"

namespace {

namespace wb = tabulon::workbook;

// A position is accepted only if it lies within the sheet's bounds. Its name must then parse back
// to the same column and row, and appendCellName must build exactly the same text that cellName
// returns.
void checkCorner(int column, int row) {
  FUZZ_CHECK(column >= 1 && column <= wb::kMaxColumn);
  FUZZ_CHECK(row >= 1 && row <= wb::kMaxRow);
  tabulon::Result<std::string> name = wb::cellName(column, row);
  FUZZ_CHECK(name.ok());
  tabulon::Result<wb::CellRef> again = wb::parseCellRef(name.value());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().column == column && again.value().row == row);
  std::string appended;
  wb::appendCellName(appended, column, row);
  FUZZ_CHECK(appended == name.value());
}

}  // namespace

// Each input is tried independently as a cell reference, as a range and as column letters, so one
// text may parse under any mix of the three.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  tabulon::Result<wb::CellRef> cell = wb::parseCellRef(text);
  if (cell.ok())
    checkCorner(cell.value().column, cell.value().row);
  else
    FUZZ_CHECK(!cell.error().message().empty());

  tabulon::Result<wb::RangeCorners> range = wb::parseRange(text);
  if (range.ok()) {
    checkCorner(range.value().startColumn, range.value().startRow);
    checkCorner(range.value().endColumn, range.value().endRow);
  }

  // Whatever columnNumber accepts must come back from columnLetters as the same text with only
  // ASCII a–z raised to upper case. For example, "ab" must come back as "AB", so any text that
  // columnNumber accepts can hold nothing but letters.
  tabulon::Result<int> column = wb::columnNumber(text);
  if (column.ok()) {
    FUZZ_CHECK(column.value() >= 1 && column.value() <= wb::kMaxColumn);
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    FUZZ_CHECK(wb::columnLetters(column.value()) == upper);
  }
  return 0;
}
