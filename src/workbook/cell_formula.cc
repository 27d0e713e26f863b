/*
 * Reads the formula of one cell from a workbook file on disk. getCellFormula opens the file and
 * hands it to cellFormula. cellFormula finds the worksheet, loads its parsed form with formulas
 * kept, and looks up the cell that resolveMerged gives for the reference. It returns that cell's
 * own formula text or, for a shared-formula member, the master's text shifted by the member's
 * offset. An empty string from cellFormula means "no formula", and getCellFormula turns it into an
 * error.
 */
#include "workbook/cell_formula.h"

#include "workbook/cell_ref.h"
#include "workbook/formula.h"
#include "workbook/workbook.h"
#include "workbook/worksheet.h"

namespace tabulon::workbook {

namespace {

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The formula text of a cell; empty when it has none.
Result<std::string> cellFormula(Workbook& workbook, const std::string& sheetName,
                                const std::string& cell) {
  Result<const Sheet*> sheet = workbook.findWorksheet(sheetName);
  if (!sheet.ok()) return sheet.error();
  Result<std::shared_ptr<const KeptWorksheet>> kept =
      keptWorksheet(workbook, *sheet.value(), Worksheet::Options{.formulas = true});
  if (!kept.ok()) return kept.error();
  const Worksheet& worksheet = kept.value()->sheet;

  Result<CellRef> ref = parseCellRef(upperAscii(cell));
  if (!ref.ok()) return ref.error();
  // A reference that resolveMerged maps to another cell is read from that cell. The offsets
  // computed below also use the resolved position.
  CellRef target = worksheet.resolveMerged(ref.value().column, ref.value().row);
  const Cell* found = worksheet.findCell(target.column, target.row);
  if (found == nullptr) return std::string();
  const Formula* formula = worksheet.formula(*found);
  if (formula == nullptr) return std::string();
  // Plain formulas, and shared ones that carry no group index, give their own text unchanged.
  if (formula->kind != FormulaKind::kShared || !formula->groupIndex) {
    return std::string(formula->text);
  }
  // A member of a shared-formula group, the master included, takes the master's formula moved
  // by its offset from the master.
  const Formula* master = kept.value()->sharedFormulaMaster(*formula->groupIndex);
  if (master == nullptr) return std::string();
  // Example: a master at C2 (3, 2) and a member at E5 (5, 5) give shiftFormula offsets of +2
  // columns and +3 rows.
  return shiftFormula(master->text, target.column - master->column, target.row - master->row);
}

}  // namespace

Result<CellFormulaResult> getCellFormula(const std::string& path, const std::string& sheetName,
                                         const std::string& cell) {
  Result<Workbook> opened = Workbook::openToRead(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  Result<std::string> formula = cellFormula(opened.value(), sheetName, cell);
  if (!formula.ok()) return formula.error();
  // A cell whose formula text is empty gets the same error as a cell with no formula.
  if (formula.value().empty()) return Error("cell " + quote(cell) + " does not contain a formula");
  return CellFormulaResult{cell, std::move(formula.value())};
}

}  // namespace tabulon::workbook
