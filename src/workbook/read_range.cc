#include "workbook/read_range.h"

namespace tabulon::workbook {

Result<std::unique_ptr<PreparedRange>> prepareExcelRange(const std::string&, const std::string&,
                                                         const std::string&) {
  return Error("read_excel_range is not available yet");
}

Result<std::optional<std::vector<CellResult>>> readExcelRange(const std::string&,
                                                              const std::string&,
                                                              const std::string&) {
  return Error("read_excel_range is not available yet");
}

}  // namespace tabulon::workbook
