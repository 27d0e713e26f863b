#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/entry_copy.h"
#include "archive/file_save.h"
#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "base/path.h"
#include "base/utf8.h"
#include "platform/file_replace.h"
#include "platform/file_system.h"
#include "workbook/part_names.h"
#include "workbook/workbook.h"
#include "workbook/workbook_cache.h"
#include "workbook/workbook_state.h"
#include "workbook/xml.h"

namespace tabulon::workbook {

namespace {

constexpr size_t kMaxPathUnits = 207;
constexpr std::string_view kWorkbookPartName = "/xl/workbook.xml";
constexpr std::string_view kVbaProjectType = "application/vnd.ms-office.vbaProject";
constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kEmptyStyleSheet =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>";

struct WorkbookKind {
  std::string_view extension;
  std::string_view contentType;
};

constexpr std::array<WorkbookKind, 5> kWorkbookKinds = {{
    {".xlam", "application/vnd.ms-excel.addin.macroEnabled.main+xml"},
    {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.main+xml"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {".xltm", "application/vnd.ms-excel.template.macroEnabled.main+xml"},
    {".xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml"},
}};

// The content type of the workbook part for the path's extension (from the last "." of its
// last element, lower-cased), or nothing for a kind that is no workbook package.
std::optional<std::string_view> workbookContentType(std::string_view path) {
  size_t slash = path.find_last_of(kFileSeparators);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension(base.substr(dot));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const WorkbookKind& kind : kWorkbookKinds) {
    if (kind.extension == extension) return kind.contentType;
  }
  return std::nullopt;
}

class StringWriter final : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

// The declaration the save gives every part, then the element tree exactly as held: no
// indentation is added, so text and white space survive unchanged.
std::string serialize(const pugi::xml_document& doc) {
  std::string out(kXmlDeclaration);
  StringWriter writer(out);
  doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // The parser turns every line end into "\n", so a carriage return in the tree came from a
  // character reference (or a new value) and must go back as one; the writer escapes it in
  // attributes but not in text.
  if (out.find('\r') == std::string::npos) return out;
  std::string escaped;
  escaped.reserve(out.size() + 64);
  for (char c : out) {
    if (c == '\r') {
      escaped += "&#13;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// ECMA-376 Part 2, 10.1.2: [Content_Types].xml. A "bin" default lets a macro project be stored;
// the workbook part's override names the kind that the file's extension promises.
void updateContentTypes(pugi::xml_document& doc, std::string_view workbookType) {
  pugi::xml_node types = doc.document_element();
  bool hasBin = false;
  for (pugi::xml_node child : types.children()) {
    if (child.type() != pugi::node_element) continue;
    if (xmlLocalName(child) == "Default" &&
        std::string_view(child.attribute("Extension").value()) == "bin") {
      hasBin = true;
    }
    if (xmlLocalName(child) == "Override" &&
        std::string_view(child.attribute("PartName").value()) == kWorkbookPartName) {
      pugi::xml_attribute type = child.attribute("ContentType");
      if (!type) type = child.append_attribute("ContentType");
      type.set_value(std::string(workbookType).c_str());
    }
  }
  if (!hasBin) {
    std::string name = xmlPrefix(types) + "Default";
    pugi::xml_node bin = types.append_child(name.c_str());
    bin.append_attribute("Extension").set_value("bin");
    bin.append_attribute("ContentType").set_value(std::string(kVbaProjectType).c_str());
  }
}

// What one entry of the new archive is made from.
struct Part {
  std::string name;
  const pugi::xml_document* document = nullptr;  // serialized anew
  const archive::ZipEntry* entry = nullptr;      // its uncompressed bytes kept
};

bool listsCells(const pugi::xml_document& calcChain) {
  return static_cast<bool>(calcChain.document_element().find_child(
      [](const pugi::xml_node& node) { return node.type() == pugi::node_element; }));
}

class Saver {
 public:
  explicit Saver(const Workbook::State& state) : call_(state), state_(*state.package) {}

  // The names of the parts serialized anew rather than copied.
  std::set<std::string> rewritten() const { return rewritten_; }

  Result<std::string> run(std::string_view workbookType) {
    Status contentTypes = parseContentTypes(workbookType);
    if (!contentTypes.ok()) return contentTypes.error();
    for (auto [name, doc] :
         {std::pair{kThemePart, &theme_}, std::pair{kCalcChainPart, &calcChain_}}) {
      Result<bool> parsed = parseCheckedPart(name, *doc);
      if (!parsed.ok()) return parsed.error();
      (name == kThemePart ? hasTheme_ : hasCalcChain_) = parsed.value();
    }
    std::vector<Part> parts = collectParts();

    // Kept streams make the new archive about as large as the old one; reserving that much
    // spares copying it as it grows (pages are only touched as they are written).
    std::string archive;
    size_t sourceSize = state_.content.view().size();
    archive.reserve(sourceSize + sourceSize / 8 + 65536);
    archive::StringSink sink(archive);
    archive::ArchiveWriterFactory factory = call_.writerFactory;
    if (!factory) {
      factory = [](archive::ByteSink& out) { return std::make_unique<archive::ZipWriter>(out); };
    }
    std::unique_ptr<archive::ArchiveWriter> writer = factory(sink);
    for (const Part& part : parts) {
      Status written = writePart(*writer, part);
      if (!written.ok()) {
        (void)writer->close();
        return written.error();
      }
    }
    Status closed = writer->close();
    if (!closed.ok()) return closed.error();
    writer.reset();
    return archive;
  }

 private:
  Status parseContentTypes(std::string_view workbookType) {
    auto found = state_.entryIndex.find(std::string(kContentTypesPart));
    std::string data;
    if (found != state_.entryIndex.end()) {
      Result<std::string> extracted = archive::extractEntry(state_.entries[found->second]);
      if (!extracted.ok()) return extracted.error();
      data = std::move(extracted.value());
    }
    Status parsed = parseXml(data, contentTypes_);
    if (!parsed.ok()) return parsed;
    updateContentTypes(contentTypes_, workbookType);
    return Status::success();
  }

  // The open only checks the theme and the calculation chain, so that reading a workbook never
  // builds their trees; a save writes them anew like every part it holds parsed, and parses them
  // here. False when the part is absent or holds no element.
  Result<bool> parseCheckedPart(std::string_view name, pugi::xml_document& doc) {
    auto found = state_.entryIndex.find(std::string(name));
    if (found == state_.entryIndex.end() || state_.entries[found->second].isDirectory()) {
      return false;
    }
    Result<std::string> data = archive::extractEntry(state_.entries[found->second]);
    if (!data.ok()) return data.error();
    Status parsed = parseXml(data.value(), doc);
    if (!parsed.ok()) {
      if (parsed.error().message() == "EOF") return false;
      return parsed.error();
    }
    return true;
  }

  std::vector<Part> collectParts() {
    std::vector<std::pair<std::string, const pugi::xml_document*>> documents = {
        {std::string(kPackageRelsPart), state_.packageRels.get()},
        {state_.workbookPart, &call_.workbook()},
        {state_.workbookRelsPart, state_.workbookRels.get()},
        {std::string(kThemePart), hasTheme_ ? &theme_ : nullptr},
        {std::string(kContentTypesPart), &contentTypes_},
    };
    if (hasCalcChain_ && listsCells(calcChain_)) {
      documents.emplace_back(std::string(kCalcChainPart), &calcChain_);
    }
    if (state_.styleSheet) {
      documents.emplace_back(std::string(kStylesPart), state_.styleSheet.get());
    } else {
      (void)emptyStyleSheet_.load_string(std::string(kEmptyStyleSheet).c_str());
      documents.emplace_back(std::string(kStylesPart), &emptyStyleSheet_);
    }

    std::vector<Part> parts;
    parts.reserve(state_.entryIndex.size() + 1);
    // One entry per name: where the source archive repeats a name, its last entry wins, as it
    // did when the workbook was read.
    for (const auto& [name, index] : state_.entryIndex) {
      parts.push_back(Part{name, nullptr, &state_.entries[index]});
    }
    for (const auto& [documentName, document] : documents) {
      if (document == nullptr) continue;
      // A plain reference: lambdas cannot capture structured bindings in every compiler.
      const std::string& name = documentName;
      auto existing = std::find_if(parts.begin(), parts.end(),
                                   [&](const Part& part) { return part.name == name; });
      if (existing == parts.end()) {
        parts.push_back(Part{name, document, nullptr});
      } else {
        existing->document = document;
        existing->entry = nullptr;
      }
      rewritten_.insert(name);
    }
    // Descending byte order, the content types last.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
      bool aLast = a.name == kContentTypesPart;
      bool bLast = b.name == kContentTypesPart;
      if (aLast != bLast) return bLast;
      return a.name > b.name;
    });
    return parts;
  }

  // A part serialized anew, or an entry of the source copied with the bytes it holds: those
  // inflated earlier when the package has them, else its own.
  Status writePart(archive::ArchiveWriter& writer, const Part& part) {
    if (part.document != nullptr) return writer.writeEntry(part.name, serialize(*part.document));
    if (std::shared_ptr<const std::string> kept = state_.store.part(part.name)) {
      return copier_.copy(writer, *part.entry, *kept);
    }
    return copier_.copy(writer, *part.entry);
  }

  const Workbook::State& call_;
  const Workbook::Package& state_;
  std::set<std::string> rewritten_;
  archive::EntryCopier copier_;
  pugi::xml_document contentTypes_;
  pugi::xml_document emptyStyleSheet_;
  pugi::xml_document theme_;
  pugi::xml_document calcChain_;
  bool hasTheme_ = false;
  bool hasCalcChain_ = false;
};

}  // namespace

void Workbook::setArchiveWriterFactory(archive::ArchiveWriterFactory factory) {
  state_->writerFactory = std::move(factory);
}

Result<std::string> Workbook::saveToBuffer() { return buildArchive(nullptr); }

Result<std::string> Workbook::buildArchive(std::set<std::string>* rewritten) {
  if (utf8::utf16Length(state_->path) > kMaxPathUnits) {
    return Error("file path length exceeds maximum limit " + std::to_string(kMaxPathUnits) +
                 " characters");
  }
  // The kind of workbook the file's name says: its long name, where a short (8.3) one was given.
  std::optional<std::string_view> workbookType =
      workbookContentType(platform::longPathName(state_->path));
  if (!workbookType) return Error("unsupported workbook file format");
  // A package whose main document is something else (a presentation renamed .xlsx) would get
  // workbook elements written into that document; such a file is left as it is.
  if (xmlLocalName(state_->workbook().document_element()) != "workbook") {
    return Error("unsupported workbook file format");
  }
  try {
    Saver saver(*state_);
    Result<std::string> archive = saver.run(*workbookType);
    if (rewritten != nullptr) *rewritten = saver.rewritten();
    return archive;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

Status Workbook::save() {
  std::set<std::string> rewritten;
  Result<std::string> archive = buildArchive(&rewritten);
  if (!archive.ok()) return archive.error();
  // The change was made from the bytes this handle read. A file that holds other bytes now
  // (another program wrote it, perhaps through a shared memory mapping, which keeps the file's
  // times and size) is not written over with what was made from the old ones.
  const Package& package = *state_->package;
  Result<bool> unchanged =
      platform::fileHoldsContent(package.normalizedPath, package.content.view());
  if (!unchanged.ok() || !unchanged.value()) {
    WorkbookCache::instance().drop(package.normalizedPath);
    if (!unchanged.ok()) return unchanged.error();
    return Error(
        "the workbook changed on disk while the change was being made; nothing was "
        "written, try again");
  }
  Status written = archive::writeFileAtomically(state_->path, archive.value());
  if (!written.ok()) {
    // The file may hold the old content or the new: the next call reads it afresh.
    WorkbookCache::instance().drop(state_->package->normalizedPath);
    return written;
  }
  keepSaved(archive.value(), rewritten);
  return written;
}

}  // namespace tabulon::workbook
