#include "workbook/defined_names.h"

#include <charconv>
#include <pugixml.hpp>

#include "workbook/workbook.h"
#include "workbook/xml.h"

namespace tabulon::workbook {

namespace {

constexpr std::string_view kWorkbookScope = "Workbook";

// ECMA-376 CT_DefinedName, as the listing sees it.
struct DefinedName {
  std::string name;
  std::string refersTo;
  std::string comment;
  std::string scope;  // "Workbook", a sheet's name, or empty for an id past the last sheet
};

// The scope of a name: no (or an unreadable, or a negative) localSheetId is the workbook.
std::string scopeName(const pugi::xml_attribute& localSheetId,
                      const std::vector<std::string>& sheetNames) {
  if (!localSheetId) return std::string(kWorkbookScope);
  std::string_view text = localSheetId.value();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  long long id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id < 0) {
    return std::string(kWorkbookScope);
  }
  if (static_cast<unsigned long long>(id) >= sheetNames.size()) return "";
  return sheetNames[static_cast<size_t>(id)];
}

std::vector<DefinedName> readDefinedNames(Workbook& workbook,
                                          const std::vector<std::string>& sheetNames) {
  std::vector<DefinedName> names;
  pugi::xml_node root = workbook.workbookDocument().document_element();
  for (pugi::xml_node node : xmlChild(root, "definedNames").children()) {
    if (node.type() != pugi::node_element || xmlLocalName(node) != "definedName") continue;
    DefinedName name;
    name.name = node.attribute("name").value();
    for (pugi::xml_node text : node.children()) {
      if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) {
        name.refersTo += text.value();
      }
    }
    name.comment = node.attribute("comment").value();
    name.scope = scopeName(node.attribute("localSheetId"), sheetNames);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

Result<std::vector<NamedRange>> listNamedRanges(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  const std::vector<std::string> sheetNames = opened.value().sheetNames();
  std::vector<DefinedName> definedNames = readDefinedNames(opened.value(), sheetNames);
  std::vector<NamedRange> ranges;
  ranges.reserve(definedNames.size());
  for (DefinedName& definedName : definedNames) {
    NamedRange range;
    range.name = std::move(definedName.name);
    range.ref = std::move(definedName.refersTo);
    // The scope is reported by name, so a sheet called "Workbook" reads as the workbook and
    // duplicate sheet names resolve to the first.
    if (!definedName.scope.empty() && definedName.scope != kWorkbookScope) {
      for (size_t i = 0; i < sheetNames.size(); ++i) {
        if (sheetNames[i] == definedName.scope) {
          range.sheet = static_cast<long long>(i);
          break;
        }
      }
    }
    if (!definedName.comment.empty()) range.comment = std::move(definedName.comment);
    ranges.push_back(std::move(range));
  }
  return ranges;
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
