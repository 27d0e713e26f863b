#include "workbook/workbook.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "archive/zip_reader.h"
#include "base/path.h"
#include "base/utf8.h"
#include "platform/file_replace.h"
#include "platform/file_status.h"
#include "platform/memory_info.h"
#include "platform/system_error.h"
#include "workbook/compound_file.h"
#include "workbook/part_names.h"
#include "workbook/workbook_cache.h"
#include "workbook/workbook_state.h"
#include "workbook/xml.h"
#include "workbook/xml_scanner.h"

namespace tabulon::workbook {

namespace {

constexpr std::string_view kOfficeDocumentType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr size_t kMaxSheetNameUnits = 31;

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

// Namespace prefixes and the URIs they are bound to.
using PrefixMap = std::unordered_map<std::string_view, std::string_view>;

// Adds the prefixes that `node` declares and `prefixes` does not hold yet (a nearer declaration
// wins; on one element the first one does). One pass over the attributes, so that an element
// with many of them costs time in proportion to their number.
void addDeclaredPrefixes(pugi::xml_node node, PrefixMap& prefixes) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view name = attribute.name();
    if (name == "xmlns") {
      prefixes.emplace(std::string_view(), attribute.value());
    } else if (name.starts_with("xmlns:")) {
      prefixes.emplace(name.substr(6), attribute.value());
    }
  }
}

// The prefixes in scope at `node`: its own declarations, then its ancestors'.
PrefixMap prefixesInScope(pugi::xml_node node) {
  PrefixMap prefixes;
  for (; node; node = node.parent()) addDeclaredPrefixes(node, prefixes);
  return prefixes;
}

// The sheet's r:id, whatever prefix the relationships namespace is bound to. `inherited` holds
// the prefixes in scope at the sheet's parent.
std::string relationshipId(pugi::xml_node sheet, const PrefixMap& inherited) {
  PrefixMap own;
  addDeclaredPrefixes(sheet, own);
  for (pugi::xml_attribute attribute : sheet.attributes()) {
    std::string_view name = attribute.name();
    size_t colon = name.find(':');
    if (colon == std::string_view::npos || name.substr(colon + 1) != "id") continue;
    std::string_view prefix = name.substr(0, colon);
    const PrefixMap& scope = own.count(prefix) != 0 ? own : inherited;
    auto found = scope.find(prefix);
    if (found != scope.end() && found->second == kRelationshipsNamespace) {
      return attribute.value();
    }
  }
  return "";
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMaxCallInflateBytes = 4 * kGiB;

// The most bytes one call may inflate: the smaller of 4 GiB and half the memory available,
// in whole MiB. Read once; the limits do not change while the process runs.
uint64_t callInflateLimit() {
  static const uint64_t limit =
      std::max(kMiB, std::min(kMaxCallInflateBytes, platform::availableMemory() / 2) / kMiB * kMiB);
  return limit;
}

std::string byteCountText(uint64_t bytes) {
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  return std::to_string(bytes / kMiB) + " MiB";
}

// Fails when the part would take the bytes this call has inflated so far (`inflatedBefore`) past
// the call's limit. The entry's declared size bounds what it inflates to.
Status checkInflateLimit(const archive::ZipEntry& entry, uint64_t inflatedBefore) {
  uint64_t limit = callInflateLimit();
  if (entry.uncompressedSize > limit - std::min(limit, inflatedBefore)) {
    return Error("part " + quote(entry.name) + " inflates past the " + byteCountText(limit) +
                 " one call may inflate");
  }
  return Status::success();
}

// About what a parsed document costs: its own copy of the text, and each node and attribute
// (eight and five pointers in pugixml).
uint64_t documentBytes(const pugi::xml_document* doc) {
  if (doc == nullptr) return 0;
  struct Counter : pugi::xml_tree_walker {
    uint64_t bytes = 0;
    bool for_each(pugi::xml_node& node) override {
      bytes += 64 + std::string_view(node.name()).size() + std::string_view(node.value()).size();
      for (pugi::xml_attribute a : node.attributes()) {
        bytes += 40 + std::string_view(a.name()).size() + std::string_view(a.value()).size();
      }
      return true;
    }
  } counter;
  const_cast<pugi::xml_document*>(doc)->traverse(counter);
  return counter.bytes + 4096;
}

// What the open keeps of a package, as the budget of kept content counts it.
uint64_t packageBytes(const Workbook::Package& package) {
  uint64_t bytes = sizeof(Workbook::Package) + package.content.capacity();
  for (const archive::ZipEntry& entry : package.entries) {
    // The entry, its name, and its slot in the index with a second copy of the name.
    bytes += sizeof(entry) + 2 * entry.name.capacity() + 64;
  }
  for (const Sheet& sheet : package.sheets) {
    bytes +=
        sizeof(sheet) + sheet.name.capacity() + sheet.relId.capacity() + sheet.partName.capacity();
  }
  return bytes + package.styles.memoryBytes();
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

// An element of a part that the open reads: a child of the root named `child`, and of its
// children those named `grandchild` (none when empty). Only their start tags are kept: the open
// reads attributes alone.
struct ReadElement {
  std::string_view child;
  std::string_view grandchild;
};

// A start tag as an empty-element tag: `<a b="1">` gives `<a b="1"/>`.
void appendAsEmpty(std::string& out, std::string_view startTag) {
  out.append(startTag);
  if (!startTag.ends_with("/>")) out.insert(out.size() - 1, "/");
}

// The bytes of the root element of `text` with only the elements in `wanted`: the root's start
// tag, each wanted child's start tag with its wanted children's start tags inside it, and the end
// tags, so that a parse of them gives those elements as a parse of the whole part does. Fails
// when the scanner does not take the part.
Result<std::string> rootChildren(std::string_view data, std::initializer_list<ReadElement> wanted) {
  Result<std::string> converted = std::string();
  std::string_view text = data;
  if (!isPlainUtf8Xml(text)) {
    converted = xmlToUtf8(text);
    if (!converted.ok()) return converted.error();
    text = converted.value();
  }
  XmlScanner scanner(text, XmlScanner::Extent::kDocument);
  std::string fragment;
  std::string rootName;
  bool rootEmpty = false;
  const ReadElement* open = nullptr;  // the wanted child being read
  std::string openName;
  auto startTag = [&] {
    return text.substr(scanner.eventBegin(), scanner.eventEnd() - scanner.eventBegin());
  };
  for (;;) {
    switch (scanner.next()) {
      case XmlScanner::Event::kError:
        return scanner.error();
      case XmlScanner::Event::kDone:
        if (rootName.empty()) return Error("EOF");
        if (!rootEmpty) fragment += "</" + rootName + ">";
        return fragment;
      case XmlScanner::Event::kStart: {
        if (scanner.depth() == 1) {
          rootName = std::string(scanner.name());
          fragment.assign(startTag());
          rootEmpty = fragment.ends_with("/>");
          break;
        }
        if (scanner.depth() == 3 && open != nullptr && scanner.localName() == open->grandchild) {
          appendAsEmpty(fragment, startTag());
          if (!scanner.skipElement()) return scanner.error();
          break;
        }
        const ReadElement* match = nullptr;
        if (scanner.depth() == 2) {
          for (const ReadElement& element : wanted) {
            if (scanner.localName() == element.child) match = &element;
          }
        }
        if (match != nullptr && !match->grandchild.empty() && !startTag().ends_with("/>")) {
          fragment.append(startTag());
          open = match;
          openName = std::string(scanner.name());
          break;
        }
        if (match != nullptr) appendAsEmpty(fragment, startTag());
        if (scanner.depth() >= 2 && !scanner.skipElement()) return scanner.error();
        break;
      }
      case XmlScanner::Event::kEnd:
        if (open != nullptr && scanner.depth() == 1) {
          fragment += "</" + openName + ">";
          open = nullptr;
        }
        break;
      case XmlScanner::Event::kText:
        break;
    }
  }
}

class Opener {
 public:
  explicit Opener(Workbook::Package& state) : state_(state) {}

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

  // The inflated bytes of a part, or nothing when the package has no such part (a folder entry
  // counts as none); `eofIsError` makes that the failure "EOF" instead.
  Result<std::optional<std::string>> partBytes(std::string_view name, bool eofIsError) {
    auto found = state_.entryIndex.find(std::string(name));
    if (found == state_.entryIndex.end() || state_.entries[found->second].isDirectory()) {
      if (eofIsError) return Error("EOF");
      return std::optional<std::string>();
    }
    Result<std::string> data = inflate(state_.entries[found->second]);
    if (!data.ok()) return data.error();
    return std::optional<std::string>(std::move(data).value());
  }

  // Parses a part when the package has it. A part without any element counts as absent;
  // `eofIsError` makes that the failure "EOF" instead.
  Result<std::unique_ptr<pugi::xml_document>> parsePart(std::string_view name,
                                                        bool eofIsError = false) {
    // Parsed parts are not kept as bytes: the document is the part from now on.
    Result<std::optional<std::string>> data = partBytes(name, eofIsError);
    if (!data.ok()) return data.error();
    if (!data.value()) return std::unique_ptr<pugi::xml_document>();
    auto doc = std::make_unique<pugi::xml_document>();
    Status parsed = parseXml(*data.value(), *doc);
    if (!parsed.ok()) {
      if (parsed.error().message() == "EOF" && !eofIsError) {
        return std::unique_ptr<pugi::xml_document>();
      }
      return parsed.error();
    }
    return doc;
  }

  // The part's root element with only the elements in `wanted` (see rootChildren), as a parse of
  // the whole part would give them: the scanner checks the whole part and finds them without
  // building a tree, and only their start tags are parsed. A part the scanner does not take is
  // parsed whole, so that it reads, or fails, as it always has. Null
  // when the part is absent or holds no element; `eofIsError` makes that the failure "EOF".
  Result<std::unique_ptr<pugi::xml_document>> parseRootChildren(
      std::string_view name, std::initializer_list<ReadElement> wanted, bool eofIsError = false) {
    Result<std::optional<std::string>> data = partBytes(name, eofIsError);
    if (!data.ok()) return data.error();
    if (!data.value()) return std::unique_ptr<pugi::xml_document>();
    Result<std::string> fragment = rootChildren(*data.value(), wanted);
    auto doc = std::make_unique<pugi::xml_document>();
    Status parsed = parseXml(fragment.ok() ? fragment.value() : *data.value(), *doc);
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
    if (!packageRels_) return "";
    pugi::xml_node relationships = packageRels_->document_element();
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
    if (workbookRels_) {
      std::string folder = folderOf(state_.workbookPart);
      for (pugi::xml_node rel : workbookRels_->document_element().children()) {
        if (rel.type() != pugi::node_element || xmlLocalName(rel) != "Relationship") continue;
        targets.emplace(rel.attribute("Id").value(),
                        resolveTarget(folder, rel.attribute("Target").value()));
      }
    }
    pugi::xml_node workbook = workbook_->document_element();
    pugi::xml_node workbookPr = xmlChild(workbook, "workbookPr");
    state_.date1904 = isTrue(workbookPr.attribute("date1904").value());
    pugi::xml_node sheets = xmlChild(workbook, "sheets");
    PrefixMap inherited = prefixesInScope(sheets);
    for (pugi::xml_node node : sheets.children()) {
      if (node.type() != pugi::node_element || xmlLocalName(node) != "sheet") continue;
      Sheet sheet;
      sheet.name = node.attribute("name").value();
      sheet.relId = relationshipId(node, inherited);
      auto target = targets.find(sheet.relId);
      if (target != targets.end() && hasPart(target->second)) sheet.partName = target->second;
      state_.sheets.push_back(std::move(sheet));
    }
  }

  // Checks that a part, when present, is well-formed, in one pass of the scanner that builds
  // no tree; only the bytes inflated are held, and only until this returns. A part without any
  // element counts as absent, as in parsePart.
  Status checkPart(std::string_view name) {
    auto found = state_.entryIndex.find(std::string(name));
    if (found == state_.entryIndex.end() || state_.entries[found->second].isDirectory()) {
      return Status::success();
    }
    Result<std::string> data = inflate(state_.entries[found->second]);
    if (!data.ok()) return data.error();
    Result<std::string> converted = std::string();
    std::string_view text = data.value();
    if (!isPlainUtf8Xml(text)) {
      converted = xmlToUtf8(text);
      if (!converted.ok()) return converted.error();
      text = converted.value();
    }
    XmlScanner scanner(text);
    for (;;) {
      XmlScanner::Event e = scanner.next();
      if (e == XmlScanner::Event::kError) return scanner.error();
      if (e == XmlScanner::Event::kDone) return Status::success();
    }
  }

  // Reads what every tool needs: the sheets, the date system and the number formats. Of the
  // workbook part, its relationships and the styles only the elements read are parsed into
  // trees (see parseRootChildren), which are dropped before this returns.
  Status readParts() {
    Status calcChain = checkPart(kCalcChainPart);
    if (!calcChain.ok()) return calcChain;

    // Unreadable package relationships only mean that the workbook part cannot be found.
    Result<std::unique_ptr<pugi::xml_document>> packageRels =
        parseRootChildren(kPackageRelsPart, {{"Relationship", ""}});
    if (packageRels.ok()) packageRels_ = std::move(packageRels.value());
    state_.workbookPart = findWorkbookPart();
    packageRels_.reset();
    if (state_.workbookPart.empty()) return Error("EOF");
    Result<std::unique_ptr<pugi::xml_document>> workbook =
        parseRootChildren(state_.workbookPart, {{"workbookPr", ""}, {"sheets", "sheet"}},
                          /*eofIsError=*/true);
    if (!workbook.ok()) return workbook.error();
    workbook_ = std::move(workbook.value());

    std::string_view part = state_.workbookPart;
    size_t slash = part.rfind('/');
    std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
    state_.workbookRelsPart = folderOf(part) + "_rels/" + std::string(base) + ".rels";
    Result<std::unique_ptr<pugi::xml_document>> workbookRels =
        parseRootChildren(state_.workbookRelsPart, {{"Relationship", ""}});
    if (!workbookRels.ok()) return workbookRels.error();
    workbookRels_ = std::move(workbookRels.value());
    readSheets();
    workbook_.reset();
    workbookRels_.reset();

    Result<std::unique_ptr<pugi::xml_document>> styleSheet =
        parseRootChildren(kStylesPart, {{"numFmts", "numFmt"}, {"cellXfs", "xf"}});
    if (!styleSheet.ok()) return styleSheet.error();
    if (styleSheet.value()) {
      state_.styles = Styles::fromStyleSheet(styleSheet.value()->document_element());
    }
    styleSheet.value().reset();

    return checkPart(kThemePart);
  }

  // The whole trees of the parts a save writes anew, for the tools that change the workbook.
  // Read as the open first read them: unreadable package relationships count as absent. The
  // caller holds the package's documentsMutex.
  Status readDocuments() {
    Result<std::unique_ptr<pugi::xml_document>> packageRels = parsePart(kPackageRelsPart);
    Result<std::unique_ptr<pugi::xml_document>> workbook =
        parsePart(state_.workbookPart, /*eofIsError=*/true);
    if (!workbook.ok()) return workbook.error();
    Result<std::unique_ptr<pugi::xml_document>> workbookRels = parsePart(state_.workbookRelsPart);
    if (!workbookRels.ok()) return workbookRels.error();
    Result<std::unique_ptr<pugi::xml_document>> styleSheet = parsePart(kStylesPart);
    if (!styleSheet.ok()) return styleSheet.error();
    if (packageRels.ok()) state_.packageRels = std::move(packageRels.value());
    state_.workbook = std::move(workbook.value());
    state_.workbookRels = std::move(workbookRels.value());
    state_.styleSheet = std::move(styleSheet.value());
    uint64_t bytes = 0;
    for (const auto* doc :
         {&state_.packageRels, &state_.workbook, &state_.workbookRels, &state_.styleSheet}) {
      bytes += documentBytes(doc->get());
    }
    state_.documentBytes = bytes;
    state_.documentsRead = true;
    return Status::success();
  }

 private:
  // A part's bytes, counted against the bytes this open may inflate, and while this open
  // holds them against the parse memory that calls share.
  Result<std::string> inflate(const archive::ZipEntry& entry) {
    Status allowed = checkInflateLimit(entry, inflated_);
    if (!allowed.ok()) return allowed.error();
    reservation_ = ParseMemoryReservation();
    Result<ParseMemoryReservation> reserved =
        ParseMemoryReservation::take(entry.uncompressedSize, "part " + quote(entry.name));
    if (!reserved.ok()) return reserved.error();
    reservation_ = std::move(reserved.value());
    Result<std::string> data = archive::extractEntry(entry);
    if (data.ok()) inflated_ += data.value().size();
    return data;
  }

  bool hasPart(const std::string& name) const {
    auto found = state_.entryIndex.find(name);
    return found != state_.entryIndex.end() && !state_.entries[found->second].isDirectory();
  }

  Workbook::Package& state_;
  uint64_t inflated_ = 0;  // bytes inflated by this open so far
  // The last part inflated, which is held no longer than until the next.
  ParseMemoryReservation reservation_;
  // The elements read of the parts, while they are read.
  std::unique_ptr<pugi::xml_document> packageRels_;
  std::unique_ptr<pugi::xml_document> workbook_;
  std::unique_ptr<pugi::xml_document> workbookRels_;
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

// A file that does not open while an interrupted in-place save's copy of its old content is
// there: the message names the copy. A read restores nothing: only a change, holding the file's
// lock, can tell an interrupted save from one under way (file_replace.h).
Error noteInterruptedSave(const std::string& path, const Error& error) {
  const std::string copy = platform::interruptedSaveCopy(path);
  if (copy.empty()) return error;
  return wrap("an interrupted save left the old content in " + quote(copy) +
                  "; the next change puts it back if it proves to be this file's",
              error);
}

}  // namespace

Result<Workbook> Workbook::open(std::string_view path) {
  return openWithDocuments(path, /*trustStatus=*/true);
}

Result<Workbook> Workbook::openVerified(std::string_view path) {
  return openWithDocuments(path, /*trustStatus=*/false);
}

Result<Workbook> Workbook::openWithDocuments(std::string_view path, bool trustStatus) {
  Result<Workbook> opened = openPackage(path, trustStatus);
  if (!opened.ok()) return opened.error();
  Status read = opened.value().readDocuments();
  if (!read.ok()) return read.error();
  return opened;
}

Status Workbook::readDocuments() {
  const Package& package = *state_->package;
  std::lock_guard lock(package.documentsMutex);
  if (package.documentsRead) return Status::success();
  // Only the members the package leaves open to later reads are written.
  Opener opener(const_cast<Package&>(package));
  Status read = opener.readDocuments();
  if (!read.ok()) return read;
  WorkbookCache::instance().grew(package);
  return Status::success();
}

Result<Workbook> Workbook::openToRead(std::string_view path) {
  return openPackage(path, /*trustStatus=*/true);
}

Result<Workbook> Workbook::openPackage(std::string_view path, bool trustStatus) {
  auto package = std::make_unique<Package>();
  package->normalizedPath = normalizeFilePath(path);
  const std::string key = package->normalizedPath;
  WorkbookCache& cache = WorkbookCache::instance();
  std::optional<WorkbookCache::Kept> kept;
  std::optional<KeyedTurns::Turn> turn;
  if (cache.enabled()) {
    // The file's status now, before anything is read: a change that finished before this call
    // shows in it.
    Result<platform::FileStatus> now = platform::fileStatus(key);
    if (now.ok()) kept = cache.find(key);
    if (trustStatus && kept && kept->trusted && kept->status == now.value()) {
      return Workbook(path, std::move(kept->package));
    }
    // One call reads the file while others on it wait, then find what it kept: read after this
    // call began, so no older than `now`.
    turn = cache.turn(key);
    if (now.ok()) kept = cache.find(key);
    if (trustStatus && kept && kept->trusted && kept->status == now.value()) {
      return Workbook(path, std::move(kept->package));
    }
  }
  // Taken before the read: a change within the window after it cannot go unseen.
  int64_t readNs = platform::wallClockNs();
  Result<platform::FileStatus> read = package->content.read(key);
  if (!read.ok()) {
    cache.drop(key);
    return read.error();
  }
  bool trusted = trustedRead(read.value(), readNs);
  // The file holds the bytes the kept package was opened from (rewritten the same, touched, or
  // read too soon after a change to trust its status): the package is what an open would build.
  if (kept && kept->package->content.view() == package->content.view()) {
    cache.keep(key, kept->package, read.value(), trusted);
    return Workbook(path, std::move(kept->package));
  }
  Result<std::shared_ptr<const Package>> opened = openContent(std::move(package));
  if (!opened.ok()) {
    cache.drop(key);
    return noteInterruptedSave(key, opened.error());
  }
  if (cache.enabled()) cache.keep(key, opened.value(), read.value(), trusted);
  return Workbook(path, std::move(opened.value()));
}

Result<Workbook> Workbook::openBytes(std::string_view path, std::string_view content) {
  auto package = std::make_unique<Package>();
  package->normalizedPath = normalizeFilePath(path);
  if (!package->content.reserve(content.size() + 1)) {
    return platform::systemError("read", package->normalizedPath, ENOMEM);
  }
  std::copy(content.begin(), content.end(), package->content.data());
  package->content.setSize(content.size());
  Result<std::shared_ptr<const Package>> opened = openContent(std::move(package));
  if (!opened.ok()) return opened.error();
  Workbook workbook(path, std::move(opened.value()));
  Status read = workbook.readDocuments();
  if (!read.ok()) return read.error();
  return workbook;
}

Result<std::shared_ptr<const Workbook::Package>> Workbook::openContent(
    std::unique_ptr<Package> package) {
  std::string_view content = package->content.view();
  if (isCompoundFile(content)) return compoundFileError(content);

  Opener opener(*package);
  Status entries = opener.readEntries();
  if (!entries.ok()) return entries.error();
  Status parts = opener.readParts();
  if (!parts.ok()) return parts.error();
  package->openBytes = packageBytes(*package);
  return std::shared_ptr<const Package>(std::move(package));
}

void Workbook::keepSaved(std::string_view archive, const std::set<std::string>& rewritten) {
  const Package& before = *state_->package;
  const std::string& key = before.normalizedPath;
  WorkbookCache& cache = WorkbookCache::instance();
  auto package = std::make_unique<Package>();
  package->normalizedPath = key;
  if (archive.size() > cache.budget() || !package->content.reserve(archive.size() + 1)) {
    cache.drop(key);
    return;
  }
  std::copy(archive.begin(), archive.end(), package->content.data());
  package->content.setSize(archive.size());
  Result<std::shared_ptr<const Package>> opened = openContent(std::move(package));
  Result<platform::FileStatus> status = platform::fileStatus(key);
  if (!opened.ok() || !status.ok()) {
    cache.drop(key);
    return;
  }
  opened.value()->store.adopt(before.store, rewritten);
  // The status was taken after the save, so it may be another process's later file: the next
  // open compares the bytes before it trusts them.
  cache.keep(key, std::move(opened.value()), status.value(), /*trusted=*/false);
}

Workbook::Workbook(std::string_view path, std::shared_ptr<const Package> package)
    : state_(std::make_unique<State>()) {
  state_->path = std::string(path);
  state_->package = std::move(package);
}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::string& Workbook::path() const { return state_->path; }

const std::vector<Sheet>& Workbook::sheets() const { return state_->package->sheets; }

std::vector<std::string> Workbook::sheetNames() const {
  std::vector<std::string> names;
  names.reserve(sheets().size());
  for (const Sheet& sheet : sheets()) names.push_back(sheet.name);
  return names;
}

bool Workbook::date1904() const { return state_->package->date1904; }

const Styles& Workbook::styles() const { return state_->package->styles; }

Result<const Sheet*> Workbook::findWorksheet(std::string_view name) const {
  Status valid = checkSheetName(name);
  if (!valid.ok()) return valid.error();
  const Sheet* found = nullptr;
  for (const Sheet& sheet : sheets()) {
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
  const Package& package = *state_->package;
  auto found = package.entryIndex.find(std::string(name));
  return found != package.entryIndex.end() && !package.entries[found->second].isDirectory();
}

Result<std::string_view> Workbook::partData(std::string_view name) {
  Result<std::shared_ptr<const std::string>> data = sharedPartData(name);
  if (!data.ok()) return data.error();
  return std::string_view(*data.value());
}

Result<std::shared_ptr<const std::string>> Workbook::sharedPartData(std::string_view name) {
  std::string key(name);
  auto cached = state_->extracted.find(key);
  if (cached != state_->extracted.end()) return cached->second;
  const Package& package = *state_->package;
  auto found = package.entryIndex.find(key);
  if (found == package.entryIndex.end() || package.entries[found->second].isDirectory()) {
    return Error("part " + quote(name) + " does not exist");
  }
  // The parts this handle holds inflated count against the call's limit, whether this call or
  // an earlier one inflated them.
  uint64_t held = 0;
  for (const auto& [part, bytes] : state_->extracted) held += bytes->size();
  const archive::ZipEntry& entry = package.entries[found->second];
  Status allowed = checkInflateLimit(entry, held);
  if (!allowed.ok()) return allowed.error();
  std::shared_ptr<const std::string> bytes = package.store.part(key);
  std::optional<KeyedTurns::Turn> turn;
  if (!bytes) {
    // One call inflates it while others on the same file wait for it.
    turn = package.store.turn(key, "");
    bytes = package.store.part(key);
  }
  if (!bytes) {
    Result<std::string> data = archive::extractEntry(entry);
    if (!data.ok()) return data.error();
    bytes =
        package.store.keepPart(key, std::make_shared<const std::string>(std::move(data.value())));
    WorkbookCache::instance().grew(package);
  }
  state_->extracted.emplace(std::move(key), bytes);
  return bytes;
}

std::shared_ptr<const void> Workbook::keptValue(const std::string& part,
                                                std::string_view kind) const {
  return state_->package->store.value(part, kind);
}

std::shared_ptr<void> Workbook::valueTurn(const std::string& part, std::string_view kind) const {
  return std::make_shared<KeyedTurns::Turn>(state_->package->store.turn(part, kind));
}

std::shared_ptr<const void> Workbook::keepValue(const std::string& part, std::string_view kind,
                                                std::shared_ptr<const void> value, uint64_t bytes) {
  const Package& package = *state_->package;
  std::shared_ptr<const void> kept = package.store.keepValue(part, kind, std::move(value), bytes);
  WorkbookCache::instance().grew(package);
  return kept;
}

const pugi::xml_document& Workbook::workbookDocument() const { return state_->workbook(); }

const pugi::xml_document& Workbook::State::workbook() const {
  if (editedWorkbook) return *editedWorkbook;
  if (package->workbook) return *package->workbook;
  // A handle opened to read only has no tree: it reads as a document without elements.
  static const pugi::xml_document kEmpty;
  return kEmpty;
}

pugi::xml_document& Workbook::editWorkbookDocument() {
  if (!state_->editedWorkbook) {
    auto copy = std::make_unique<pugi::xml_document>();
    copy->reset(state_->workbook());
    state_->editedWorkbook = std::move(copy);
  }
  return *state_->editedWorkbook;
}

std::shared_ptr<const std::string> PartStore::part(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = parts_.find(name);
  return found == parts_.end() ? nullptr : found->second;
}

std::shared_ptr<const std::string> PartStore::keepPart(const std::string& name,
                                                       std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mutex_);
  auto [at, added] = parts_.emplace(name, std::move(bytes));
  if (added) bytes_ += at->second->capacity() + name.size() + 96;
  return at->second;
}

std::shared_ptr<const void> PartStore::value(const std::string& part, std::string_view kind) const {
  std::lock_guard lock(mutex_);
  auto found = values_.find(std::pair<std::string, std::string>(part, kind));
  return found == values_.end() ? nullptr : found->second.value;
}

std::shared_ptr<const void> PartStore::keepValue(const std::string& part, std::string_view kind,
                                                 std::shared_ptr<const void> value,
                                                 uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto [at, added] = values_.emplace(std::pair<std::string, std::string>(part, kind),
                                     Value{std::move(value), bytes});
  if (added) bytes_ += bytes + part.size() + 96;
  return at->second.value;
}

uint64_t PartStore::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void PartStore::adopt(const PartStore& source, const std::set<std::string>& rewritten) {
  std::scoped_lock lock(mutex_, source.mutex_);
  for (const auto& [name, bytes] : source.parts_) {
    if (rewritten.count(name) != 0) continue;
    if (parts_.emplace(name, bytes).second) bytes_ += bytes->capacity() + name.size() + 96;
  }
  for (const auto& [key, value] : source.values_) {
    if (rewritten.count(key.first) != 0) continue;
    if (values_.emplace(key, value).second) bytes_ += value.bytes + key.first.size() + 96;
  }
}

Result<std::vector<std::string>> listSheets(const std::string& path) {
  Result<Workbook> opened = Workbook::openToRead(path);
  if (!opened.ok()) return wrap("failed to open file", opened.error());
  return opened.value().sheetNames();
}

}  // namespace tabulon::workbook
