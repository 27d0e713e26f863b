#include "workbook/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "archive/zip_reader.h"
#include "base/file_descriptor.h"
#include "base/path.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "workbook/compound_file.h"
#include "workbook/workbook_state.h"
#include "workbook/xml.h"

namespace tabulon::workbook {

namespace {

constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
constexpr std::string_view kSharedStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kPackageRelsPart = "_rels/.rels";
constexpr std::string_view kCalcChainPart = "xl/calcChain.xml";
constexpr std::string_view kStylesPart = "xl/styles.xml";
constexpr std::string_view kThemePart = "xl/theme/theme1.xml";
constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr size_t kMaxSheetNameUnits = 31;

// Reads the whole file; the descriptor is closed before this returns.
Status readWholeFile(const std::string& path, FileContent& content) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return systemError("open", path, errno);
  struct stat info {};
  size_t expected = 0;
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    expected = static_cast<size_t>(info.st_size);
  }
  // One byte more than the size the file claims, so that its end shows as a short read.
  if (!content.reserve(expected + 1)) return systemError("read", path, ENOMEM);
  size_t filled = 0;
  for (;;) {
    if (filled == content.capacity() && !content.reserve(content.capacity() * 2)) {
      return systemError("read", path, ENOMEM);
    }
    ssize_t n = ::read(file.get(), content.data() + filled, content.capacity() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    content.setSize(filled);
  }
  return Status::success();
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string normalizeEntryName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (equalAsciiFold(name, kContentTypesPart)) return std::string(kContentTypesPart);
  if (equalAsciiFold(name, kSharedStringsPart)) return std::string(kSharedStringsPart);
  return name;
}

// The namespace URI bound to `prefix` at `node`, looked up through its ancestors.
std::string_view namespaceOf(pugi::xml_node node, std::string_view prefix) {
  std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    pugi::xml_attribute declared = node.attribute(attribute.c_str());
    if (declared) return declared.value();
  }
  return {};
}

// The sheet's r:id, whatever prefix the relationships namespace is bound to.
std::string relationshipId(pugi::xml_node sheet) {
  for (pugi::xml_attribute attribute : sheet.attributes()) {
    std::string_view name = attribute.name();
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || name.substr(colon + 1) != "id") continue;
    if (namespaceOf(sheet, name.substr(0, colon)) == kRelationshipsNamespace) {
      return attribute.value();
    }
  }
  return "";
}

std::string folderOf(std::string_view part) {
  size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
}

// ECMA-376 Part 2, 9.3: a relationship target is relative to the source part's folder unless
// it starts with "/", which means the package root.
std::string resolveTarget(std::string_view sourceFolder, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(sourceFolder) + std::string(target);
  std::string normalized = normalizePath(joined);
  while (normalized.starts_with("/")) normalized.erase(0, 1);
  return normalized;
}

bool isTrue(std::string_view value) { return value == "1" || value == "true"; }

class Opener {
 public:
  explicit Opener(Workbook::State& state) : state_(state) {}

  Status readEntries() {
    Result<std::vector<archive::ZipEntry>> entries =
        archive::readZipDirectory(state_.content.view());
    if (!entries.ok()) return entries.error();
    state_.entries = std::move(entries.value());
    uint64_t total = 0;
    for (size_t i = 0; i < state_.entries.size(); ++i) {
      archive::ZipEntry& entry = state_.entries[i];
      entry.name = normalizeEntryName(std::move(entry.name));
      if (entry.uncompressedSize > kMaxUnzipSize - total) {
        return Error("unzip size exceeds the " + std::to_string(kMaxUnzipSize) + " bytes limit");
      }
      total += entry.uncompressedSize;
      Status method = archive::checkMethod(entry);
      if (!method.ok()) return method;
      state_.entryIndex[entry.name] = i;
    }
    return Status::success();
  }

  // Parses a part when the package has it. A part without any element counts as absent;
  // `eofIsError` makes that the failure "EOF" instead.
  Result<std::unique_ptr<pugi::xml_document>> parsePart(std::string_view name,
                                                        bool eofIsError = false) {
    auto found = state_.entryIndex.find(std::string(name));
    if (found == state_.entryIndex.end() || state_.entries[found->second].isDirectory()) {
      if (eofIsError) return Error("EOF");
      return std::unique_ptr<pugi::xml_document>();
    }
    // Parsed parts are not kept as bytes: the document is the part from now on.
    Result<std::string> data = archive::extractEntry(state_.entries[found->second]);
    if (!data.ok()) return data.error();
    auto doc = std::make_unique<pugi::xml_document>();
    Status parsed = parseXml(data.value(), *doc);
    if (!parsed.ok()) {
      if (parsed.error().message() == "EOF" && !eofIsError) {
        return std::unique_ptr<pugi::xml_document>();
      }
      return parsed.error();
    }
    return doc;
  }

  // The workbook part: the target of the package's officeDocument relationship.
  std::string findWorkbookPart() const {
    if (!state_.packageRels) return "";
    pugi::xml_node relationships = state_.packageRels->document_element();
    for (pugi::xml_node rel : relationships.children()) {
      if (rel.type() != pugi::node_element || xmlLocalName(rel) != "Relationship") continue;
      if (std::string_view(rel.attribute("Type").value()) != kOfficeDocumentType) continue;
      std::string target = rel.attribute("Target").value();
      if (target.starts_with('/')) target.erase(0, 1);
      return target;
    }
    return "";
  }

  void readSheets() {
    std::unordered_map<std::string, std::string> targets;
    if (state_.workbookRels) {
      std::string folder = folderOf(state_.workbookPart);
      for (pugi::xml_node rel : state_.workbookRels->document_element().children()) {
        if (rel.type() != pugi::node_element || xmlLocalName(rel) != "Relationship") continue;
        targets.emplace(rel.attribute("Id").value(),
                        resolveTarget(folder, rel.attribute("Target").value()));
      }
    }
    pugi::xml_node workbook = state_.workbook->document_element();
    pugi::xml_node workbookPr = xmlChild(workbook, "workbookPr");
    state_.date1904 = isTrue(workbookPr.attribute("date1904").value());
    for (pugi::xml_node node : xmlChild(workbook, "sheets").children()) {
      if (node.type() != pugi::node_element || xmlLocalName(node) != "sheet") continue;
      Sheet sheet;
      sheet.name = node.attribute("name").value();
      sheet.relId = relationshipId(node);
      auto target = targets.find(sheet.relId);
      if (target != targets.end() && hasPart(target->second)) sheet.partName = target->second;
      state_.sheets.push_back(std::move(sheet));
    }
  }

  Status readParts() {
    Result<std::unique_ptr<pugi::xml_document>> calcChain = parsePart(kCalcChainPart);
    if (!calcChain.ok()) return calcChain.error();
    state_.calcChain = std::move(calcChain.value());

    // Unreadable package relationships only mean that the workbook part cannot be found.
    Result<std::unique_ptr<pugi::xml_document>> packageRels = parsePart(kPackageRelsPart);
    if (packageRels.ok()) state_.packageRels = std::move(packageRels.value());
    state_.workbookPart = findWorkbookPart();
    if (state_.workbookPart.empty()) return Error("EOF");
    Result<std::unique_ptr<pugi::xml_document>> workbook =
        parsePart(state_.workbookPart, /*eofIsError=*/true);
    if (!workbook.ok()) return workbook.error();
    state_.workbook = std::move(workbook.value());

    std::string_view part = state_.workbookPart;
    size_t slash = part.rfind('/');
    std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
    state_.workbookRelsPart = folderOf(part) + "_rels/" + std::string(base) + ".rels";
    Result<std::unique_ptr<pugi::xml_document>> workbookRels = parsePart(state_.workbookRelsPart);
    if (!workbookRels.ok()) return workbookRels.error();
    state_.workbookRels = std::move(workbookRels.value());
    readSheets();

    Result<std::unique_ptr<pugi::xml_document>> styleSheet = parsePart(kStylesPart);
    if (!styleSheet.ok()) return styleSheet.error();
    state_.styleSheet = std::move(styleSheet.value());
    if (state_.styleSheet) {
      state_.styles = Styles::fromStyleSheet(state_.styleSheet->document_element());
    }

    Result<std::unique_ptr<pugi::xml_document>> theme = parsePart(kThemePart);
    if (!theme.ok()) return theme.error();
    state_.theme = std::move(theme.value());
    return Status::success();
  }

 private:
  bool hasPart(const std::string& name) const {
    auto found = state_.entryIndex.find(name);
    return found != state_.entryIndex.end() && !state_.entries[found->second].isDirectory();
  }

  Workbook::State& state_;
};

Status checkSheetName(std::string_view name) {
  if (name.empty()) return Error("the sheet name can not be blank");
  if (utf8::utf16Length(name) > kMaxSheetNameUnits) {
    return Error("the sheet name length exceeds the 31 characters limit");
  }
  if (name.front() == '\'' || name.back() == '\'') {
    return Error("the first or last character of the sheet name can not be a single quote");
  }
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos) {
    return Error("the sheet can not contain any of the characters :\\/?*[or]");
  }
  return Status::success();
}

}  // namespace

Result<Workbook> Workbook::open(std::string_view path) {
  auto state = std::make_unique<State>();
  state->path = std::string(path);
  state->normalizedPath = normalizePath(path);
  Status read = readWholeFile(state->normalizedPath, state->content);
  if (!read.ok()) return read.error();
  return openContent(std::move(state));
}

Result<Workbook> Workbook::openBytes(std::string_view path, std::string_view content) {
  auto state = std::make_unique<State>();
  state->path = std::string(path);
  state->normalizedPath = normalizePath(path);
  if (!state->content.reserve(content.size() + 1)) {
    return systemError("read", state->normalizedPath, ENOMEM);
  }
  std::copy(content.begin(), content.end(), state->content.data());
  state->content.setSize(content.size());
  return openContent(std::move(state));
}

Result<Workbook> Workbook::openContent(std::unique_ptr<State> state) {
  std::string_view content = state->content.view();
  if (isCompoundFile(content)) return compoundFileError(content);

  Opener opener(*state);
  Status entries = opener.readEntries();
  if (!entries.ok()) return entries.error();
  Status parts = opener.readParts();
  if (!parts.ok()) return parts.error();
  return Workbook(std::move(state));
}

Workbook::Workbook(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::string& Workbook::path() const { return state_->path; }

const std::vector<Sheet>& Workbook::sheets() const { return state_->sheets; }

std::vector<std::string> Workbook::sheetNames() const {
  std::vector<std::string> names;
  names.reserve(state_->sheets.size());
  for (const Sheet& sheet : state_->sheets) names.push_back(sheet.name);
  return names;
}

bool Workbook::date1904() const { return state_->date1904; }

const Styles& Workbook::styles() const { return state_->styles; }

Result<const Sheet*> Workbook::findWorksheet(std::string_view name) const {
  Status valid = checkSheetName(name);
  if (!valid.ok()) return valid.error();
  const Sheet* found = nullptr;
  for (const Sheet& sheet : state_->sheets) {
    if (!sheet.partName.empty() && utf8::equalFold(sheet.name, name)) {
      found = &sheet;
      break;
    }
  }
  if (found == nullptr) return Error("sheet " + std::string(name) + " does not exist");
  for (std::string_view folder : {"xl/chartsheets", "xl/dialogsheet", "xl/macrosheet"}) {
    if (std::string_view(found->partName).starts_with(folder)) {
      return Error("sheet " + std::string(name) + " is not a worksheet");
    }
  }
  return found;
}

bool Workbook::hasPart(std::string_view name) const {
  auto found = state_->entryIndex.find(std::string(name));
  return found != state_->entryIndex.end() && !state_->entries[found->second].isDirectory();
}

Result<std::string_view> Workbook::partData(std::string_view name) {
  std::string key(name);
  auto cached = state_->extracted.find(key);
  if (cached != state_->extracted.end()) return std::string_view(cached->second);
  auto found = state_->entryIndex.find(key);
  if (found == state_->entryIndex.end() || state_->entries[found->second].isDirectory()) {
    return Error("part " + quote(name) + " does not exist");
  }
  Result<std::string> data = archive::extractEntry(state_->entries[found->second]);
  if (!data.ok()) return data.error();
  auto inserted = state_->extracted.emplace(std::move(key), std::move(data.value()));
  return std::string_view(inserted.first->second);
}

pugi::xml_document& Workbook::workbookDocument() { return *state_->workbook; }

Result<std::vector<std::string>> listSheets(const std::string& path) {
  Result<Workbook> opened = Workbook::open(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  return opened.value().sheetNames();
}

}  // namespace tabulon::workbook
