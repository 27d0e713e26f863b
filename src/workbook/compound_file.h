#pragma once

#include <string_view>

#include "base/error.h"

namespace tabulon::workbook {

// True when the content begins with the Compound File Binary signature D0 CF 11 E0 A1 B1 1A E1.
bool isCompoundFile(std::string_view content);

// Why a compound file cannot be opened as a workbook. An encrypted package (agile encryption
// 4.4, or standard encryption 2.2, 3.2, 4.2, with well-formed encryption information) is no ZIP
// archive without its password: "zip: not a valid zip file". Anything else, an old binary
// workbook included: "unsupported workbook file format".
Error compoundFileError(std::string_view content);

}  // namespace tabulon::workbook
