#include "workbook/workbook.h"

namespace tabulon::workbook {

Result<std::vector<std::string>> listSheets(const std::string&) {
  return Error("list_sheets is not available yet");
}

}  // namespace tabulon::workbook
