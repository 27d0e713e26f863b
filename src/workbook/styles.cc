/*
 * Turns the styles part into what number formatting needs. fromStyleSheet records each cell
 * format's number format id in document order and each custom format code by id. The lookups go
 * from a cell's style index to that id, then to a custom code before a built-in one.
 * numberFormatForStyle parses each code once per id under a lock and keeps the result for every
 * caller sharing this Styles.
 */
#include "workbook/styles.h"

#include <climits>
#include <cstring>
#include <pugixml.hpp>
#include <string_view>
#include <utility>

#include "workbook/number_format/format_code.h"
#include "workbook/xml.h"

namespace tabulon::workbook {
namespace {

// A number format id as written; an id that is no integer in range reads as `fallback`.
int readId(const pugi::xml_attribute& a, int fallback) {
  // fromStyleSheet passes -1 for a custom format, so one with a bad id is skipped. It passes 0 for
  // a cell format, so a bad id reads as General.
  if (!a) return fallback;
  std::optional<int64_t> id = parseXmlInteger(a.value());
  if (!id || *id < INT_MIN || *id > INT_MAX) return fallback;
  return static_cast<int>(*id);
}

struct BuiltInFormat {
  int id;
  const char* code;
};

// Ids 5-8, 23-36, 50-81 are left out: currency and East Asian formats depend on the culture,
// and a cell with one of them shows its value unformatted.
constexpr BuiltInFormat kBuiltInFormats[] = {
    {0, "general"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/??"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "hh:mm"},
    {21, "hh:mm:ss"},
    {22, "m/d/yy hh:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[red](#,##0)"},
    {39, "#,##0.00 ;(#,##0.00)"},
    {40, "#,##0.00 ;[red](#,##0.00)"},
    {41, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))"},
    {42, R"(_("$"* #,##0_);_("$"* \(#,##0\);_("$"* "-"_);_(@_))"},
    {43, R"(_(* #,##0.00_);_(* \(#,##0.00\);_(* "-"??_);_(@_))"},
    {44, R"(_("$"* #,##0.00_);_("$"* \(#,##0.00\);_("$"* "-"??_);_(@_))"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mm:ss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

}  // namespace

const char* builtInFormatCode(int id) {
  // A linear search over a short table. Ids left out of it, and any negative id or one above 49,
  // give null.
  for (const BuiltInFormat& format : kBuiltInFormats) {
    if (format.id == id) return format.code;
  }
  return nullptr;
}

Styles Styles::fromStyleSheet(const pugi::xml_node& styleSheet) {
  Styles styles;
  styles.present_ = true;
  if (pugi::xml_node numFmts = xmlChild(styleSheet, "numFmts")) {
    for (pugi::xml_node numFmt : numFmts.children()) {
      if (numFmt.type() != pugi::node_element || xmlLocalName(numFmt) != "numFmt") continue;
      pugi::xml_attribute idAttribute = xmlAttribute(numFmt, "numFmtId");
      int id = readId(idAttribute, -1);
      if (id < 0) continue;
      std::string code = xmlAttribute(numFmt, "formatCode16").value();
      if (code.empty()) code = xmlAttribute(numFmt, "formatCode").value();
      // The first definition of an id stands, as a reader meeting duplicates keeps the first.
      styles.customFormats_.emplace(id, std::move(code));
    }
  }
  if (pugi::xml_node cellXfs = xmlChild(styleSheet, "cellXfs")) {
    for (pugi::xml_node xf : cellXfs.children()) {
      if (xf.type() != pugi::node_element || xmlLocalName(xf) != "xf") continue;
      // An xf's position in cellXfs is the style index a cell names, so every xf element is
      // pushed, even one without a numFmtId.
      styles.cellXfNumFmtIds_.push_back(readId(xmlAttribute(xf, "numFmtId"), 0));
    }
  }
  return styles;
}

// The mutex cannot move, so each other member is moved by hand and the new object keeps its own
// unlocked mutex.
Styles::Styles(Styles&& other) noexcept
    : present_(other.present_),
      cellXfNumFmtIds_(std::move(other.cellXfNumFmtIds_)),
      customFormats_(std::move(other.customFormats_)),
      parsedFormats_(std::move(other.parsedFormats_)) {}

Styles& Styles::operator=(Styles&& other) noexcept {
  present_ = other.present_;
  cellXfNumFmtIds_ = std::move(other.cellXfNumFmtIds_);
  customFormats_ = std::move(other.customFormats_);
  parsedFormats_ = std::move(other.parsedFormats_);
  return *this;
}

uint64_t Styles::memoryBytes() const {
  uint64_t bytes = sizeof(Styles) + cellXfNumFmtIds_.capacity() * sizeof(int);
  // 64 bytes stand for each map node's overhead, and parsedFormats_ is not counted.
  for (const auto& [id, code] : customFormats_) bytes += 64 + code.capacity();
  return bytes;
}

const std::string* Styles::customCodeOrNull(int id) const {
  auto custom = customFormats_.find(id);
  return custom == customFormats_.end() ? nullptr : &custom->second;
}

std::optional<int> Styles::numFmtIdForStyle(long long styleIndex) const {
  // Style 0 always reads as unformatted, whatever cellXfs[0] holds, and so does every style when
  // no styles part was read. With three xf elements, index 2 gives the third id and index 3 gives
  // nothing.
  if (styleIndex <= 0 || !present_) return std::nullopt;
  if (static_cast<unsigned long long>(styleIndex) >= cellXfNumFmtIds_.size()) return std::nullopt;
  return cellXfNumFmtIds_[static_cast<size_t>(styleIndex)];
}

std::optional<std::string> Styles::formatCodeForStyle(long long styleIndex) const {
  std::optional<int> id = numFmtIdForStyle(styleIndex);
  if (!id) return std::nullopt;
  // A custom definition of an id takes precedence over the built-in code of the same id.
  if (const std::string* custom = customCodeOrNull(*id)) return *custom;
  if (const char* code = builtInFormatCode(*id)) return std::string(code);
  return std::nullopt;
}

const NumberFormat* Styles::numberFormatForStyle(long long styleIndex) const {
  std::optional<int> id = numFmtIdForStyle(styleIndex);
  if (!id) return nullptr;
  // The lock is held across the parse, so two threads asking for one id parse it only once.
  std::lock_guard lock(parsedFormatsMutex_);
  auto cached = parsedFormats_.find(*id);
  if (cached != parsedFormats_.end()) return cached->second.get();
  std::shared_ptr<const NumberFormat> parsed;
  if (const std::string* custom = customCodeOrNull(*id)) {
    parsed = parseNumberFormat(*custom);
  } else if (const char* code = builtInFormatCode(*id)) {
    parsed = parseNumberFormat(code);
  }
  // An id with no code is kept as null too, so it is not looked up again. The NumberFormat is
  // owned by a shared_ptr, so the returned pointer survives rehashing of the map while the entry
  // exists.
  return parsedFormats_.emplace(*id, std::move(parsed)).first->second.get();
}

}  // namespace tabulon::workbook
