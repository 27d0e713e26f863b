// A worksheet part through the cell reader: the displayed values of A1:Z50 (and their measure
// row by row, as a refused answer takes it), and the formula of every formula cell there, read
// from a package held in memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // The rows measured from the stored cells and merged areas (as a refused answer is) show what
  // the visit shows.
  auto prepared = tabulon::workbook::prepareExcelRange(file.path(), "Sheet1", "A1:Z50");
  FUZZ_CHECK(prepared.ok() == cells.ok());
  if (prepared.ok()) {
    std::vector<tabulon::workbook::RowMeasure> visited(kLastRow);
    size_t index = 0;
    prepared.value()->visitRuns([&](std::span<const tabulon::workbook::CellText> run) {
      for (const tabulon::workbook::CellText& cell : run) {
        tabulon::workbook::RowMeasure& row = visited[index++ / kLastColumn];
        if (cell.value.empty()) continue;
        ++row.shown;
        row.valueBytes += cell.value.size();
      }
      return true;
    });
    std::vector<tabulon::workbook::RowMeasure> firstRow;
    std::vector<tabulon::workbook::RowMeasure> measured = prepared.value()->measureRows(
        [](std::string_view value) { return value.size(); }, &firstRow);
    FUZZ_CHECK(measured.size() == visited.size());
    uint64_t firstShown = 0;
    for (const tabulon::workbook::RowMeasure& cell : firstRow) firstShown += cell.shown;
    FUZZ_CHECK(firstShown == visited[0].shown);
    for (size_t r = 0; r < visited.size(); ++r) {
      FUZZ_CHECK(measured[r].shown == visited[r].shown);
      FUZZ_CHECK(measured[r].valueBytes == visited[r].valueBytes);
    }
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
