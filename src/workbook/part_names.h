#pragma once

#include <string_view>

namespace tabulon::workbook {

// The parts a workbook package keeps under fixed names. The content types and the shared
// strings are matched without regard to case when the archive is read and held under these
// spellings; the workbook part and its relationships are found through relationships instead.
inline constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
inline constexpr std::string_view kPackageRelsPart = "_rels/.rels";
inline constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
inline constexpr std::string_view kStylesPart = "xl/styles.xml";
inline constexpr std::string_view kThemePart = "xl/theme/theme1.xml";
inline constexpr std::string_view kCalcChainPart = "xl/calcChain.xml";

}  // namespace tabulon::workbook
