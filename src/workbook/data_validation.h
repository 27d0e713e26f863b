#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tabulon::workbook {

// One data-validation rule as stored; the JSON keys and presence rules are the result
// encoding's.
struct DataValidationResult {
  std::string sqref;
  std::string type;          // left out of JSON when empty
  std::string operatorName;  // "operator"; left out when empty
  bool allowBlank = false;   // left out when false
  bool showDropDown = false;
  bool showErrorMessage = false;
  bool showInputMessage = false;
  std::string formula1;  // left out when empty
  std::string formula2;
  std::optional<std::string> errorStyle;  // present exactly when stored, even empty
  std::optional<std::string> errorTitle;
  std::optional<std::string> error;
  std::optional<std::string> promptTitle;
  std::optional<std::string> prompt;
};

// The rules of the worksheet at `sheetName` (matched without regard to case) in the workbook at
// `path`: its own dataValidations list in document order, then the rules of each extension
// block. An open failure reads "failed to open file: ..."; the sheet lookup's messages ("sheet
// X does not exist", "sheet X is not a worksheet", ...) and XML errors come back as they are.
Result<std::vector<DataValidationResult>> listDataValidations(const std::string& path,
                                                              const std::string& sheetName);

// The rules of one worksheet part's bytes, in the order listDataValidations returns them. The
// part is checked for well-formedness in one pass without building a tree of sheetData; a fault
// fails with "XML syntax error on line N: reason", N counted in the whole part. Formulas are the
// raw inner XML of their elements with only &amp; &lt; &gt; decoded, doubled quotes of a quoted
// list collapsed and, for rules with an sqref element, the <xm:f> markup removed.
Result<std::vector<DataValidationResult>> parseDataValidations(std::string_view worksheetXml);

}  // namespace tabulon::workbook
