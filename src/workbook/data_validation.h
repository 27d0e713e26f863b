#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tabulon::workbook {

struct DataValidationResult {
  std::string sqref;
  std::string type;                    // left out of JSON when empty
  std::string operatorName;            // "operator"; left out when empty
  bool allowBlank = false;             // left out when false
  bool showDropDown = false;
  bool showErrorMessage = false;
  bool showInputMessage = false;
  std::string formula1;                // left out when empty
  std::string formula2;
  std::optional<std::string> errorStyle;  // present exactly when stored, even empty
  std::optional<std::string> errorTitle;
  std::optional<std::string> error;
  std::optional<std::string> promptTitle;
  std::optional<std::string> prompt;
};

Result<std::vector<DataValidationResult>> listDataValidations(const std::string& path,
                                                              const std::string& sheetName);

}  // namespace tabulon::workbook
