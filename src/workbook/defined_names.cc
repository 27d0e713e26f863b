#include "workbook/defined_names.h"

#include <array>
#include <charconv>
#include <pugixml.hpp>

#include "archive/file_save.h"
#include "base/utf8.h"
#include "workbook/file_lock.h"
#include "workbook/name_chars.h"
#include "workbook/workbook.h"
#include "workbook/xml.h"

namespace tabulon::workbook {

namespace {

constexpr std::string_view kWorkbookScope = "Workbook";
constexpr size_t kMaxNameUnits = 255;

// ECMA-376 CT_Workbook: the children that follow definedNames, so a new definedNames element
// goes before the first of them.
constexpr std::array<std::string_view, 10> kAfterDefinedNames = {
    "calcPr",        "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr",
    "smartTagTypes", "webPublishing", "fileRecoveryPr",      "webPublishObjects", "extLst"};

// xsd:unsignedInt as written, read leniently: surrounding white space and a "+" allowed. A value
// that is no integer counts as missing, which makes the name workbook-scoped.
std::optional<long long> parseLocalSheetId(const pugi::xml_attribute& attribute) {
  if (!attribute) return std::nullopt;
  return parseXmlInteger(attribute.value());
}

bool isElement(const pugi::xml_node& node, std::string_view localName) {
  return node.type() == pugi::node_element && xmlLocalName(node) == localName;
}

pugi::xml_node workbookRoot(const Workbook& workbook) {
  return workbook.workbookDocument().document_element();
}

// The workbook element of the handle's own copy, which the steps that change names edit.
pugi::xml_node editedWorkbookRoot(Workbook& workbook) {
  return workbook.editWorkbookDocument().document_element();
}

DefinedName readDefinedName(const pugi::xml_node& node) {
  DefinedName name;
  name.name = node.attribute("name").value();
  for (pugi::xml_node text : node.children()) {
    if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) {
      name.refersTo += text.value();
    }
  }
  name.comment = node.attribute("comment").value();
  name.localSheetId = parseLocalSheetId(node.attribute("localSheetId"));
  return name;
}

// The sheet that a local sheet id designates, or null for a missing, negative or too large id.
const Sheet* designatedSheet(const std::optional<long long>& id, const std::vector<Sheet>& sheets) {
  if (!id || *id < 0 || static_cast<unsigned long long>(*id) >= sheets.size()) return nullptr;
  return &sheets[static_cast<size_t>(*id)];
}

// The scope name of the listing: "Workbook" for a missing or negative id, the sheet's name, or
// empty for an id past the last sheet.
std::string scopeName(const std::optional<long long>& id, const std::vector<Sheet>& sheets) {
  if (!id || *id < 0) return std::string(kWorkbookScope);
  const Sheet* sheet = designatedSheet(id, sheets);
  return sheet == nullptr ? "" : sheet->name;
}

bool isValidName(std::string_view name) {
  bool first = true;
  while (!name.empty()) {
    utf8::Decoded decoded = utf8::decode(name);
    if (!decoded.valid) return false;
    bool allowed = first ? isNameStartChar(decoded.codePoint) : isNameFollowChar(decoded.codePoint);
    if (!allowed) return false;
    first = false;
    name.remove_prefix(decoded.length);
  }
  return true;
}

// XML 1.0 production [2] Char: what a part can carry at all. Anything else would make the saved
// workbook unreadable.
bool isStorableText(std::string_view text) {
  while (!text.empty()) {
    utf8::Decoded decoded = utf8::decode(text);
    if (!decoded.valid) return false;
    uint32_t c = decoded.codePoint;
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!allowed) return false;
    text.remove_prefix(decoded.length);
  }
  return true;
}

pugi::xml_node definedNamesElement(const Workbook& workbook) {
  return xmlChild(workbookRoot(workbook), "definedNames");
}

pugi::xml_node editedDefinedNamesElement(Workbook& workbook) {
  return xmlChild(editedWorkbookRoot(workbook), "definedNames");
}

// A new definedNames element in its schema position, in the workbook element's namespace.
pugi::xml_node addDefinedNamesElement(Workbook& workbook) {
  pugi::xml_node root = editedWorkbookRoot(workbook);
  std::string prefix = xmlPrefix(root);
  std::string name = prefix + "definedNames";
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element || xmlPrefix(child) != prefix) continue;
    for (std::string_view later : kAfterDefinedNames) {
      if (xmlLocalName(child) == later) return root.insert_child_before(name.c_str(), child);
    }
  }
  return root.append_child(name.c_str());
}

// Opens the workbook for a change, under its FileLock: refused while another program has it
// open; settled first when an in-place save was interrupted (put back from the copy only on the
// copy's proof, refused when in doubt); read from the file's bytes, never from kept content on
// the file's times alone.
Result<Workbook> openForChange(const std::string& path) {
  Status free = checkNotOpenElsewhere(path);
  if (!free.ok()) return wrap("failed to save file", free.error());
  Status recovered = archive::recoverInterruptedSave(path);
  if (!recovered.ok()) return wrap("failed to open file", recovered.error());
  Result<Workbook> opened = Workbook::openVerified(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  opened.value().setArchiveWriterFactory(archive::newTimestampedZipWriter);
  return opened;
}

}  // namespace

std::vector<DefinedName> definedNames(Workbook& workbook) {
  std::vector<DefinedName> names;
  for (pugi::xml_node node : definedNamesElement(workbook).children()) {
    if (isElement(node, "definedName")) names.push_back(readDefinedName(node));
  }
  return names;
}

std::optional<DefinedName> lookupDefinedName(Workbook& workbook, std::string_view name) {
  for (pugi::xml_node node : definedNamesElement(workbook).children()) {
    if (isElement(node, "definedName") && node.attribute("name").value() == name) {
      return readDefinedName(node);
    }
  }
  return std::nullopt;
}

Status setDefinedName(Workbook& workbook, std::string_view name, std::string_view refersTo,
                      std::string_view comment, std::optional<size_t> sheet) {
  if (name.empty() || refersTo.empty()) return Error("parameter is invalid");
  if (utf8::utf16Length(name) > kMaxNameUnits) {
    return Error("the name length exceeds the " + std::to_string(kMaxNameUnits) +
                 " characters limit");
  }
  if (!isValidName(name)) {
    return Error("invalid name " + quote(name) +
                 ", the name should be starts with a letter or underscore, can not include a "
                 "space or character, and can not conflict with an existing name in the "
                 "workbook");
  }
  if (!isStorableText(refersTo)) {
    return Error("the reference holds a character that a workbook file cannot store");
  }
  if (!isStorableText(comment)) {
    return Error("the comment holds a character that a workbook file cannot store");
  }
  const std::vector<Sheet>& sheets = workbook.sheets();
  if (sheet && *sheet >= sheets.size()) return Error("no defined name on the scope");
  for (const DefinedName& existing : definedNames(workbook)) {
    if (existing.name != name) continue;
    const Sheet* existingSheet = designatedSheet(existing.localSheetId, sheets);
    bool sameScope = sheet ? existingSheet != nullptr && existingSheet->name == sheets[*sheet].name
                           : existingSheet == nullptr;
    if (sameScope) return Error("the same name already exists on the scope");
  }

  pugi::xml_node parent = editedDefinedNamesElement(workbook);
  if (!parent) parent = addDefinedNamesElement(workbook);
  std::string elementName = xmlPrefix(parent) + "definedName";
  pugi::xml_node node = parent.append_child(elementName.c_str());
  std::string nameText(name);
  node.append_attribute("name").set_value(nameText.c_str());
  if (!comment.empty()) {
    std::string commentText(comment);
    node.append_attribute("comment").set_value(commentText.c_str());
  }
  if (sheet)
    node.append_attribute("localSheetId").set_value(static_cast<unsigned long long>(*sheet));
  std::string refersToText(refersTo);
  node.append_child(pugi::node_pcdata).set_value(refersToText.c_str());
  return Status::success();
}

Status deleteDefinedName(Workbook& workbook, std::string_view name,
                         std::optional<std::string_view> sheetName) {
  pugi::xml_node parent = editedDefinedNamesElement(workbook);
  const std::vector<Sheet>& sheets = workbook.sheets();
  for (pugi::xml_node node : parent.children()) {
    if (!isElement(node, "definedName") || node.attribute("name").value() != name) continue;
    std::optional<long long> id = parseLocalSheetId(node.attribute("localSheetId"));
    const Sheet* sheet = designatedSheet(id, sheets);
    bool matches = sheetName ? sheet != nullptr && sheet->name == *sheetName : !id.has_value();
    if (!matches) continue;
    parent.remove_child(node);
    // An empty definedNames element is dropped rather than left for other programs to trip on.
    bool empty = true;
    for (pugi::xml_node rest : parent.children()) {
      if (rest.type() == pugi::node_element) empty = false;
    }
    if (empty) parent.parent().remove_child(parent);
    return Status::success();
  }
  return Error("no defined name on the scope");
}

Result<std::vector<NamedRange>> listNamedRanges(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  Workbook& workbook = opened.value();
  const std::vector<Sheet>& sheets = workbook.sheets();
  std::vector<DefinedName> names = definedNames(workbook);
  std::vector<NamedRange> ranges;
  ranges.reserve(names.size());
  for (DefinedName& definedName : names) {
    NamedRange range;
    range.name = std::move(definedName.name);
    range.ref = std::move(definedName.refersTo);
    // The scope is reported by name, so a sheet called "Workbook" reads as the workbook and
    // duplicate sheet names resolve to the first.
    std::string scope = scopeName(definedName.localSheetId, sheets);
    if (!scope.empty() && scope != kWorkbookScope) {
      for (size_t i = 0; i < sheets.size(); ++i) {
        if (sheets[i].name == scope) {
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

Result<NamedRange> addNamedRange(const std::string& path, const std::string& name,
                                 const std::string& ref, const std::string& comment) {
  FileLock lock(path);
  if (!lock.status().ok()) return wrap("failed to save file", lock.status().error());
  Result<Workbook> opened = openForChange(path);
  if (!opened.ok()) return opened.error();
  Workbook& workbook = opened.value();
  // A missing workbook-scoped name of that name is no failure: the add just adds.
  (void)deleteDefinedName(workbook, name, std::nullopt);
  Status set = setDefinedName(workbook, name, ref, comment, std::nullopt);
  if (!set.ok()) return wrap("failed to set defined name", set.error());
  Status saved = workbook.save();
  if (!saved.ok()) return wrap("failed to save file", saved.error());
  NamedRange range{name, ref, std::nullopt, std::nullopt};
  if (!comment.empty()) range.comment = comment;
  return range;
}

Result<NamedRange> editNamedRange(const std::string& path, const std::string& name,
                                  const std::string& newName, const std::string& newRef,
                                  const std::string& newComment, bool clearComment) {
  FileLock lock(path);
  if (!lock.status().ok()) return wrap("failed to save file", lock.status().error());
  Result<Workbook> opened = openForChange(path);
  if (!opened.ok()) return opened.error();
  Workbook& workbook = opened.value();
  std::optional<DefinedName> found = lookupDefinedName(workbook, name);
  if (!found) return Error("named range " + quote(name) + " not found");

  DefinedName updated;
  updated.name = newName.empty() ? found->name : newName;
  updated.refersTo = newRef.empty() ? found->refersTo : newRef;
  updated.comment = clearComment ? "" : newComment.empty() ? found->comment : newComment;

  // The found name keeps its scope. An id that designates no sheet gives no scope that the
  // delete step matches.
  const Sheet* sheet = designatedSheet(found->localSheetId, workbook.sheets());
  std::optional<size_t> position;
  Status deleted;
  if (!found->localSheetId) {
    deleted = deleteDefinedName(workbook, name, std::nullopt);
  } else if (sheet != nullptr) {
    position = static_cast<size_t>(*found->localSheetId);
    deleted = deleteDefinedName(workbook, name, sheet->name);
  } else {
    deleted = Error("no defined name on the scope");
  }
  if (!deleted.ok()) return wrap("failed to delete existing defined name", deleted.error());
  Status set = setDefinedName(workbook, updated.name, updated.refersTo, updated.comment, position);
  if (!set.ok()) return wrap("failed to set defined name", set.error());
  Status saved = workbook.save();
  if (!saved.ok()) return wrap("failed to save file", saved.error());
  NamedRange range{updated.name, updated.refersTo, std::nullopt, std::nullopt};
  if (!updated.comment.empty()) range.comment = updated.comment;
  return range;
}

Result<std::string> removeNamedRange(const std::string& path, const std::string& name) {
  FileLock lock(path);
  if (!lock.status().ok()) return wrap("failed to save file", lock.status().error());
  Result<Workbook> opened = openForChange(path);
  if (!opened.ok()) return opened.error();
  Workbook& workbook = opened.value();
  std::optional<DefinedName> found = lookupDefinedName(workbook, name);
  if (!found) return Error("named range " + quote(name) + " not found");
  const Sheet* sheet = designatedSheet(found->localSheetId, workbook.sheets());
  Status deleted = !found->localSheetId ? deleteDefinedName(workbook, name, std::nullopt)
                   : sheet != nullptr   ? deleteDefinedName(workbook, name, sheet->name)
                                        : Status(Error("no defined name on the scope"));
  if (!deleted.ok()) return wrap("failed to delete defined name", deleted.error());
  Status saved = workbook.save();
  if (!saved.ok()) return wrap("failed to save file", saved.error());
  return name;
}

}  // namespace tabulon::workbook
