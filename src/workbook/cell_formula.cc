#include "workbook/cell_formula.h"

namespace tabulon::workbook {

Result<CellFormulaResult> getCellFormula(const std::string&, const std::string&,
                                         const std::string&) {
  return Error("get_cell_formula is not available yet");
}

}  // namespace tabulon::workbook
