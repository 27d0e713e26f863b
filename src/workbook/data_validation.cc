#include "workbook/data_validation.h"

namespace tabulon::workbook {

Result<std::vector<DataValidationResult>> listDataValidations(const std::string&,
                                                              const std::string&) {
  return Error("list_data_validations is not available yet");
}

}  // namespace tabulon::workbook
