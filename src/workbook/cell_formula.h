#pragma once

#include <string>

#include "base/error.h"

namespace tabulon::workbook {

struct CellFormulaResult {
  std::string cell;     // the argument as received
  std::string formula;  // never empty
};

Result<CellFormulaResult> getCellFormula(const std::string& path, const std::string& sheetName,
                                         const std::string& cell);

}  // namespace tabulon::workbook
