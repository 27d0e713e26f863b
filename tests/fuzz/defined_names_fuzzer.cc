// A workbook part through the defined-name steps and the save into memory: add a name, remove
// the first stored one, build the new archive, and open that archive again, which must show the
// same sheets and defined names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "workbook/defined_names.h"
#include "workbook/workbook.h"

namespace {

namespace wb = tabulon::workbook;

// The two lists are compared position by position on all four fields, so a reopened workbook must
// also keep the order of its names.
bool sameNames(const std::vector<wb::DefinedName>& a, const std::vector<wb::DefinedName>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].refersTo != b[i].refersTo || a[i].comment != b[i].comment ||
        a[i].localSheetId != b[i].localSheetId) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A sheet with empty sheetData, so only the workbook part comes from the input.
  static const std::string kSheet =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData/></worksheet>";
  std::string_view part(reinterpret_cast<const char*>(data), size);
  // Empty input is skipped because workbookPackage would substitute its fixed default workbook,
  // and nothing from the input would be tested.
  if (part.empty()) return 0;
  tabulon::Result<wb::Workbook> opened =
      wb::Workbook::openBytes("fuzz.xlsx", tabulon::fuzz::workbookPackage(kSheet, part));
  if (!opened.ok()) return 0;
  wb::Workbook& workbook = opened.value();

  // Taken before any edit, so that the name removed below is the first one stored in the input.
  std::vector<wb::DefinedName> before = wb::definedNames(workbook);
  (void)wb::setDefinedName(workbook, "FuzzName", "Sheet1!$A$1:$C$3", "added", std::nullopt);
  // A second name, scoped to sheet index 0, is added only when index 0 exists.
  if (!workbook.sheets().empty()) {
    (void)wb::setDefinedName(workbook, "_Local.1", "#REF!", "", 0);
  }
  if (!before.empty()) {
    std::optional<std::string_view> scope;
    const wb::DefinedName& first = before.front();
    // The scope is a sheet name only when the stored index is non-negative and within the sheet
    // list; otherwise it stays unset.
    if (first.localSheetId && *first.localSheetId >= 0 &&
        static_cast<size_t>(*first.localSheetId) < workbook.sheets().size()) {
      scope = workbook.sheets()[static_cast<size_t>(*first.localSheetId)].name;
    }
    (void)wb::deleteDefinedName(workbook, first.name, scope);
  }
  // The expected state is captured after the edits and before the save, so the reopened archive is
  // compared against exactly what was saved.
  std::vector<wb::DefinedName> changed = wb::definedNames(workbook);
  std::vector<std::string> sheets = workbook.sheetNames();

  tabulon::Result<std::string> saved = workbook.saveToBuffer();
  // A refused save ends the run, but a save that succeeds must reopen with identical sheet names
  // and defined names.
  if (!saved.ok()) return 0;
  tabulon::Result<wb::Workbook> reopened = wb::Workbook::openBytes("fuzz.xlsx", saved.value());
  FUZZ_CHECK(reopened.ok());
  FUZZ_CHECK(reopened.value().sheetNames() == sheets);
  FUZZ_CHECK(sameNames(wb::definedNames(reopened.value()), changed));
  return 0;
}
