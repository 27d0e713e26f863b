#include "workbook/defined_names.h"

namespace tabulon::workbook {

Result<std::vector<NamedRange>> listNamedRanges(const std::string&) {
  return Error("list_named_ranges is not available yet");
}

Result<NamedRange> addNamedRange(const std::string&, const std::string&, const std::string&,
                                 const std::string&) {
  return Error("add_named_range is not available yet");
}

Result<NamedRange> editNamedRange(const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, bool) {
  return Error("edit_named_range is not available yet");
}

Result<std::string> removeNamedRange(const std::string&, const std::string&) {
  return Error("remove_named_range is not available yet");
}

}  // namespace tabulon::workbook
