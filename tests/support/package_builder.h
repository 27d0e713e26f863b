#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/zip_builder.h"

namespace tabulon::testing {

// A minimal valid workbook package from inline parts. Sheets get parts
// xl/worksheets/sheetN.xml; the caller may override or add any part.
class PackageBuilder {
 public:
  PackageBuilder();
  // Adds a worksheet with the given sheetData inner XML (and optional XML after sheetData,
  // such as mergeCells or dataValidations).
  PackageBuilder& sheet(std::string name, std::string sheetData = "", std::string after = "");
  // Replaces or adds an arbitrary part.
  PackageBuilder& part(std::string name, std::string content);
  // XML inserted in the workbook part after </sheets> (such as <definedNames>).
  PackageBuilder& workbookExtra(std::string xml);
  PackageBuilder& workbookPr(std::string xml);
  PackageBuilder& styles(std::string stylesXml);
  PackageBuilder& sharedStrings(std::vector<std::string> strings);
  std::string build() const;
  void writeTo(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> sheets_;  // name, worksheet xml
  std::map<std::string, std::string> extraParts_;
  std::string workbookExtra_;
  std::string workbookPr_;
};

std::string xmlEscape(std::string_view text);

}  // namespace tabulon::testing
