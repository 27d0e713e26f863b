#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// The one place where package parts meet the XML parser: parser statuses become messages here
// and nowhere else.
namespace tabulon::workbook {

// Options for package parts: entities and character references expanded, a text node made of
// white space alone kept when it is an element's only content ("<t> </t>"). DOCTYPEs are
// skipped and never expanded, so external entities are never fetched.
constexpr unsigned kXmlParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// Parses a package part into `doc`. A part that declares another encoding than UTF-8 (or has a
// UTF-16 byte-order mark) is converted first; namespaces and relationship types of the strict
// conformance class are renamed to their transitional equivalents. Failures:
// "XML syntax error on line N: reason"; "EOF" for a part holding no element at all (empty,
// white space, only a declaration); `unsupported XML encoding "X"`.
Status parseXml(std::string_view data, pugi::xml_document& doc,
                unsigned options = kXmlParseOptions);

// The memory that XML trees (every pugixml allocation of the process) and the parts inflated to
// read them at open take together, shared by all calls at once: the smaller of 1 GiB and a
// quarter of the memory available to the process, at least 64 MiB. A tree or part that would
// take the total past it waits up to kParseMemoryWaitMs for others to give theirs back, then is
// refused: a parse fails with `XML tree needs more than the N MiB that calls at once may use
// for parsing`.
uint64_t parseMemoryLimit();
// What is taken now.
uint64_t parseMemoryInUse();
constexpr int kParseMemoryWaitMs = 2000;

// A part's bytes held against parseMemoryLimit() while it is read; given back when destroyed.
class ParseMemoryReservation {
 public:
  ParseMemoryReservation() = default;
  ParseMemoryReservation(ParseMemoryReservation&& other) noexcept
      : bytes_(std::exchange(other.bytes_, 0)) {}
  ParseMemoryReservation& operator=(ParseMemoryReservation&& other) noexcept;
  ~ParseMemoryReservation();

  // Takes `bytes` for `what` ("part \"xl/styles.xml\""), waiting as above; fails with `part
  // "xl/styles.xml" needs more than the N MiB that calls at once may use for parsing`.
  static Result<ParseMemoryReservation> take(uint64_t bytes, std::string_view what);

 private:
  uint64_t bytes_ = 0;
};

// True when a part can be read as it stands: UTF-8 with a byte-order mark, or no other mark and
// a declaration that names UTF-8 or no encoding. Otherwise xmlToUtf8 gives its text.
bool isPlainUtf8Xml(std::string_view data);

// An integer attribute or text as written, read leniently: XML white space around it and a
// leading "+" are allowed; anything else that is not a whole decimal integer in range is
// nothing. `outOfRange`, when given, is set for digits too large to hold.
std::optional<int64_t> parseXmlInteger(std::string_view text, bool* outOfRange = nullptr);

// The part's text in UTF-8, decoded from its declared encoding. UTF-8 input comes back
// unchanged (less a byte-order mark).
Result<std::string> xmlToUtf8(std::string_view data);

// The transitional form of a strict namespace URI or relationship type
// ("http://purl.oclc.org/ooxml/spreadsheetml/main" gives
// "http://schemas.openxmlformats.org/spreadsheetml/2006/main"); other texts come back unchanged.
std::string transitionalNamespace(std::string_view uri);

// Renames every strict namespace URI and relationship type in attribute values below `root`,
// without recursion, so any depth of nesting is safe.
void strictToTransitional(pugi::xml_node root);

}  // namespace tabulon::workbook

namespace tabulon::workbook {

// The name of an element or attribute without its namespace prefix ("x:sheet" gives "sheet");
// packages use any prefix they like.
std::string_view xmlLocalName(const pugi::xml_node& node);
std::string_view xmlLocalName(const pugi::xml_attribute& attribute);

// The first child element with this local name, or an empty handle.
pugi::xml_node xmlChild(const pugi::xml_node& parent, std::string_view localName);

// The first attribute whose local name is `localName`, or a null attribute.
pugi::xml_attribute xmlAttribute(const pugi::xml_node& node, std::string_view localName);

// The namespace prefix of an element with its colon ("x:" for "x:definedNames"), or empty.
std::string xmlPrefix(const pugi::xml_node& node);

}  // namespace tabulon::workbook
