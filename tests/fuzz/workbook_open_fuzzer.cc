// A workbook opened from arbitrary bytes (a ZIP package, a compound file, anything), then its
// sheets and defined names listed (the sheets read at open being those of the whole workbook
// tree), and the workbook saved into memory and opened again.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "workbook/defined_names.h"
#include "workbook/workbook.h"
#include "workbook/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tabulon::Result<tabulon::workbook::Workbook> opened =
      tabulon::workbook::Workbook::openBytes("fuzz.xlsx", bytes);
  if (!opened.ok()) {
    FUZZ_CHECK(!opened.error().message().empty());
    return 0;
  }
  tabulon::workbook::Workbook& workbook = opened.value();
  std::vector<std::string> names = workbook.sheetNames();
  FUZZ_CHECK(names.size() == workbook.sheets().size());
  for (const std::string& name : names) {
    tabulon::Result<const tabulon::workbook::Sheet*> sheet = workbook.findWorksheet(name);
    if (sheet.ok()) (void)workbook.partData(sheet.value()->partName);
  }
  // The open reads the sheets from the start tags it keeps of the workbook part; the whole tree,
  // built for the names, lists the same.
  std::vector<std::string> treeNames;
  pugi::xml_node root = workbook.workbookDocument().document_element();
  for (pugi::xml_node node : tabulon::workbook::xmlChild(root, "sheets").children()) {
    if (node.type() == pugi::node_element && tabulon::workbook::xmlLocalName(node) == "sheet") {
      treeNames.push_back(node.attribute("name").value());
    }
  }
  FUZZ_CHECK(treeNames == names);
  std::vector<tabulon::workbook::DefinedName> definedNames =
      tabulon::workbook::definedNames(workbook);
  for (const tabulon::workbook::DefinedName& name : definedNames) {
    std::optional<tabulon::workbook::DefinedName> found =
        tabulon::workbook::lookupDefinedName(workbook, name.name);
    FUZZ_CHECK(found.has_value());
  }

  // Saved unchanged, the workbook opens again with the same sheets and names.
  tabulon::Result<std::string> saved = workbook.saveToBuffer();
  if (!saved.ok()) return 0;
  tabulon::Result<tabulon::workbook::Workbook> reopened =
      tabulon::workbook::Workbook::openBytes("fuzz.xlsx", saved.value());
  FUZZ_CHECK(reopened.ok());
  FUZZ_CHECK(reopened.value().sheetNames() == names);
  FUZZ_CHECK(tabulon::workbook::definedNames(reopened.value()).size() == definedNames.size());
  return 0;
}
