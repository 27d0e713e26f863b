// A worksheet part through the cell reader: the displayed values of A1:Z50, and the formula of
// every formula cell there, read from a package held in memory.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "workbook/cell_formula.h"
#include "workbook/cell_ref.h"
#include "workbook/read_range.h"
#include "workbook/worksheet.h"
#include "workbook/xml.h"

namespace {

constexpr int kLastColumn = 26;
constexpr int kLastRow = 50;
constexpr int kMaxFormulaCells = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tabulon::fuzz::MemoryFile file;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  file.assign(tabulon::fuzz::workbookPackage(xml));

  auto cells = tabulon::workbook::readExcelRange(file.path(), "Sheet1", "A1:Z50");
  if (cells.ok() && cells.value()) {
    FUZZ_CHECK(cells.value()->size() == size_t{kLastColumn} * kLastRow);
    FUZZ_CHECK(cells.value()->front().cell == "A1");
    FUZZ_CHECK(cells.value()->back().cell == "Z50");
  }

  // The part as the reader sees it: in UTF-8, decoded from the encoding it declares (UTF-7 turns
  // "/+>" into "/>", for one).
  std::string decoded;
  if (!tabulon::workbook::isPlainUtf8Xml(xml)) {
    tabulon::Result<std::string> text = tabulon::workbook::xmlToUtf8(xml);
    if (!text.ok()) {
      FUZZ_CHECK(!cells.ok());
      return 0;
    }
    decoded = std::move(text.value());
    xml = decoded;
  }
  tabulon::Result<tabulon::workbook::Worksheet> sheet =
      tabulon::workbook::Worksheet::parse(xml, {.formulas = true});
  if (!sheet.ok()) {
    FUZZ_CHECK(!cells.ok());
    return 0;
  }
  int formulaCells = 0;
  for (int row = 1; row <= kLastRow && formulaCells < kMaxFormulaCells; ++row) {
    for (int column = 1; column <= kLastColumn && formulaCells < kMaxFormulaCells; ++column) {
      const tabulon::workbook::Cell* cell = sheet.value().findCell(column, row);
      if (cell == nullptr || (cell->flags & tabulon::workbook::Cell::kHasFormula) == 0) continue;
      ++formulaCells;
      std::string name;
      tabulon::workbook::appendCellName(name, column, row);
      auto formula = tabulon::workbook::getCellFormula(file.path(), "Sheet1", name);
      if (formula.ok()) FUZZ_CHECK(!formula.value().formula.empty());
    }
  }
  return 0;
}
