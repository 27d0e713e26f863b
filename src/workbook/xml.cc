/*
 * Turns an XML part's bytes into a parsed pugixml tree. It first finds the encoding from a
 * byte-order mark, the byte shape of "<?" or the declaration, and converts the text to UTF-8 when
 * needed. Every tree block and every ParseMemoryReservation draws on one process-wide ParseMemory
 * budget, so all calls together stay under a single limit and a call may wait briefly for others
 * to give memory back. The counting allocator is installed during static initialisation, before
 * any tree exists. Strict namespace URIs are rewritten to their transitional spelling, and small
 * helpers look up elements and attributes by local name whatever their prefix.
 */
#include "workbook/xml.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/encoding.h"
#include "platform/memory_info.h"

namespace tabulon::workbook {

namespace {

constexpr std::string_view kStrictPrefix = "http://purl.oclc.org/ooxml/";
constexpr std::string_view kTransitionalPrefix = "http://schemas.openxmlformats.org/";

enum class Detected { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

struct Encoding {
  Detected detected = Detected::kUtf8;
  // Bytes of byte-order mark to skip; zero when the encoding was read from the shape of "<?".
  size_t bomSize = 0;
};

// XML 1.0 appendix F: the byte-order mark, or the shape of "<?" in the first bytes.
Encoding detectEncoding(std::string_view data) {
  auto starts = [&](std::string_view bytes) { return data.starts_with(bytes); };
  using namespace std::string_view_literals;
  // The four-byte UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the four-byte
  // checks must come before the two-byte ones.
  if (starts("\x00\x00\xFE\xFF"sv)) return {Detected::kUtf32Be, 4};
  if (starts("\xFF\xFE\x00\x00"sv)) return {Detected::kUtf32Le, 4};
  if (starts("\xEF\xBB\xBF"sv)) return {Detected::kUtf8, 3};
  if (starts("\xFE\xFF"sv)) return {Detected::kUtf16Be, 2};
  if (starts("\xFF\xFE"sv)) return {Detected::kUtf16Le, 2};
  if (starts("\x00\x00\x00\x3C"sv)) return {Detected::kUtf32Be, 0};
  if (starts("\x3C\x00\x00\x00"sv)) return {Detected::kUtf32Le, 0};
  if (starts("\x00\x3C\x00\x3F"sv)) return {Detected::kUtf16Be, 0};
  if (starts("\x3C\x00\x3F\x00"sv)) return {Detected::kUtf16Le, 0};
  return {Detected::kUtf8, 0};
}

// The encoding named by an ASCII-compatible XML declaration, or empty.
std::string declaredEncoding(std::string_view data) {
  if (!data.starts_with("<?xml")) return "";
  size_t end = data.find("?>");
  if (end == std::string_view::npos) return "";
  std::string_view declaration = data.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return "";
  // Steps past the eight letters of "encoding", then over blanks and '=', so `encoding = 'UTF-8'`
  // yields "UTF-8".
  at += 8;
  while (at < declaration.size() &&
         (declaration[at] == ' ' || declaration[at] == '=' || declaration[at] == '\t' ||
          declaration[at] == '\r' || declaration[at] == '\n')) {
    ++at;
  }
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return "";
  char quoteChar = declaration[at];
  size_t close = declaration.find(quoteChar, at + 1);
  if (close == std::string_view::npos) return "";
  return std::string(declaration.substr(at + 1, close - at - 1));
}

// Case-insensitive; an empty name counts as UTF-8, because a part with no declared encoding is
// read as UTF-8.
bool isUtf8Name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.empty() || lower == "utf-8" || lower == "utf8";
}

// One-based line of a byte offset, with the offset clamped to the text's end.
size_t lineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

Result<std::string> convert(std::string_view data, const std::string& from) {
  std::string out;
  switch (platform::convertToUtf8(data, from, out)) {
    case platform::Conversion::kConverted:
      return out;
    case platform::Conversion::kUnsupportedEncoding:
      return Error("unsupported XML encoding " + quote(from));
    case platform::Conversion::kInvalidData:
      break;
  }
  // The line is counted over whatever convertToUtf8 left in `out` when it stopped.
  return Error("XML syntax error on line " + std::to_string(lineAt(out, out.size())) +
               ": invalid " + from + " data");
}

// Strict area names that differ from their transitional spelling beyond the inserted year.
std::string transitionalTail(std::string_view tail) {
  constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
      {"extendedProperties", "extended-properties"},
      {"customProperties", "custom-properties"},
  };
  for (const auto& [strict, transitional] : kRenamed) {
    if (tail == strict) return std::string(transitional);
  }
  return std::string(tail);
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The one count of parse memory: trees and the parts read at open, of all calls.
class ParseMemory {
 public:
  // A quarter of available memory, clamped to 64..1024 MiB and rounded down to whole MiB: 6 GiB
  // available gives 1536, clamped to 1024 MiB; 200 MiB available gives 50, raised to 64 MiB.
  ParseMemory()
      : limit_(std::max(64 * kMiB, std::min(1024 * kMiB, platform::availableMemory() / 4)) / kMiB *
               kMiB) {}

  bool take(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // Room left is limit minus used, floored at zero, so the subtraction cannot wrap even if used_
    // exceeds limit_.
    auto fits = [&] { return bytes <= limit_ - std::min(limit_, used_); };
    if (!fits()) {
      // Nothing the process holds can make room for more than all of it.
      if (bytes > limit_) return false;
      // Waits up to kParseMemoryWaitMs for give() to free enough, rechecking `fits` on each wake;
      // a timeout fails the take.
      if (!freed_.wait_for(lock, std::chrono::milliseconds(kParseMemoryWaitMs), fits)) {
        return false;
      }
    }
    used_ += bytes;
    return true;
  }

  void give(uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      // Clamped so that giving back more than is recorded leaves zero instead of wrapping. All
      // waiters are woken because each needs a different amount.
      used_ -= std::min(used_, bytes);
    }
    freed_.notify_all();
  }

  uint64_t limit() const { return limit_; }
  uint64_t used() {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  const uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t used_ = 0;
};

ParseMemory& parseMemory() {
  static ParseMemory* memory = new ParseMemory;  // never destroyed: trees may outlive main
  return *memory;
}

// Every tree's memory is counted: each block carries its size in front of it.
constexpr size_t kBlockHeader = 16;

void* allocateTreeMemory(size_t size) {
  // Reserves the header too, before allocating, and refuses sizes whose header would overflow
  // size_t; pugixml then reports out-of-memory.
  if (size > SIZE_MAX - kBlockHeader || !parseMemory().take(size + kBlockHeader)) return nullptr;
  void* block = std::malloc(size + kBlockHeader);
  if (block == nullptr) {
    // Hands the reservation back so that a failed malloc leaves nothing counted.
    parseMemory().give(size + kBlockHeader);
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kBlockHeader;
}

void freeTreeMemory(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kBlockHeader;
  size_t size = 0;
  // The size stored in front of the block lets free return exactly what allocate took.
  std::memcpy(&size, block, sizeof size);
  std::free(block);
  parseMemory().give(size + kBlockHeader);
}

// Installed before any tree is built (at static initialisation of this file, which every use
// of the parser links), so that no block is freed by a function other than the one that made it.
const bool kTreeMemoryCounted = [] {
  pugi::set_memory_management_functions(allocateTreeMemory, freeTreeMemory);
  return true;
}();

std::string parseMemoryText() {
  return "more than the " + std::to_string(parseMemory().limit() / kMiB) +
         " MiB that calls at once may use for parsing";
}

}  // namespace

uint64_t parseMemoryLimit() { return parseMemory().limit(); }

uint64_t parseMemoryInUse() { return parseMemory().used(); }

ParseMemoryReservation& ParseMemoryReservation::operator=(ParseMemoryReservation&& other) noexcept {
  if (this != &other) {
    // Gives back this reservation's own bytes before taking over the other's; the other is left at
    // zero, so its destructor gives nothing.
    if (bytes_ != 0) parseMemory().give(bytes_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ParseMemoryReservation::~ParseMemoryReservation() {
  if (bytes_ != 0) parseMemory().give(bytes_);
}

Result<ParseMemoryReservation> ParseMemoryReservation::take(uint64_t bytes, std::string_view what) {
  ParseMemoryReservation reservation;
  // A zero-byte reservation holds nothing and never fails.
  if (bytes == 0) return reservation;
  if (!parseMemory().take(bytes)) return Error(std::string(what) + " needs " + parseMemoryText());
  reservation.bytes_ = bytes;
  return reservation;
}

// Accepts XML whitespace around the number and one leading '+'; from_chars also takes '-'. " +42 "
// gives 42; twenty nines give nullopt with *outOfRange set.
std::optional<int64_t> parseXmlInteger(std::string_view text, bool* outOfRange) {
  constexpr std::string_view kXmlSpace = " \t\n\r";
  if (outOfRange != nullptr) *outOfRange = false;
  // The usual text, up to 18 digits and nothing else, in one loop; it cannot overflow.
  if (!text.empty() && text.size() <= 18) {
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    if (i == text.size()) return value;
  }
  size_t first = text.find_first_not_of(kXmlSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kXmlSpace) - first + 1);
  if (text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range && outOfRange != nullptr) *outOfRange = true;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool isPlainUtf8Xml(std::string_view data) {
  // A UTF-8 byte-order mark wins over the declaration; the scanner passes over it.
  if (data.starts_with("\xEF\xBB\xBF")) return true;
  if (detectEncoding(data).detected != Detected::kUtf8) return false;
  // A zero among the first two bytes points to UTF-16 or UTF-32 even where no mark or "<?" shape
  // was matched.
  if (data.size() >= 2 && (data[0] == 0 || data[1] == 0)) return false;
  return isUtf8Name(declaredEncoding(data));
}

Result<std::string> xmlToUtf8(std::string_view data) {
  Encoding encoding = detectEncoding(data);
  std::string_view body = data.substr(encoding.bomSize);
  switch (encoding.detected) {
    case Detected::kUtf16Le:
      return convert(body, "UTF-16LE");
    case Detected::kUtf16Be:
      return convert(body, "UTF-16BE");
    case Detected::kUtf32Le:
      return convert(body, "UTF-32LE");
    case Detected::kUtf32Be:
      return convert(body, "UTF-32BE");
    case Detected::kUtf8:
      break;
  }
  // The declaration is read from the text after the mark, which is empty of one when none was
  // found.
  std::string declared = declaredEncoding(body);
  // A UTF-8 byte-order mark wins over whatever the declaration claims.
  if (encoding.bomSize > 0 || isUtf8Name(declared)) return std::string(body);
  return convert(body, declared);
}

std::string transitionalNamespace(std::string_view uri) {
  if (!uri.starts_with(kStrictPrefix)) return std::string(uri);
  // http://purl.oclc.org/ooxml/<area>/<rest> is
  // http://schemas.openxmlformats.org/<area>/2006/<rest>, with a few names respelled.
  std::string_view rest = uri.substr(kStrictPrefix.size());
  size_t slash = rest.find('/');
  // A Strict prefix with no area and no further slash is kept as is.
  if (slash == std::string_view::npos) return std::string(uri);
  std::string out(kTransitionalPrefix);
  out.append(rest.substr(0, slash));
  out.append("/2006/");
  std::string_view tail = rest.substr(slash + 1);
  size_t last = tail.rfind('/');
  if (last == std::string_view::npos) {
    out.append(transitionalTail(tail));
  } else {
    // Only the last path segment is respelled; the segments between the area and it are copied
    // unchanged.
    out.append(tail.substr(0, last + 1));
    out.append(transitionalTail(tail.substr(last + 1)));
  }
  return out;
}

// Walks the tree in document order without recursion, so depth cannot exhaust the stack. Only
// attribute values are rewritten, namespace declarations included; element names are left alone.
void strictToTransitional(pugi::xml_node root) {
  pugi::xml_node node = root;
  while (node) {
    for (pugi::xml_attribute attribute : node.attributes()) {
      std::string_view value = attribute.value();
      if (value.starts_with(kStrictPrefix)) {
        attribute.set_value(transitionalNamespace(value).c_str());
      }
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

Status parseXml(std::string_view data, pugi::xml_document& doc, unsigned options) {
  Result<std::string> text = xmlToUtf8(data);
  if (!text.ok()) return text.error();
  const std::string& utf8 = text.value();
  // pugixml reports running out of memory as a status, not by throwing.
  pugi::xml_parse_result parsed =
      doc.load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
  // Well-formed so far but without a single element: the reader ran into the end.
  if (parsed.status == pugi::status_no_document_element) return Error("EOF");
  if (parsed.status == pugi::status_out_of_memory) {
    (void)kTreeMemoryCounted;
    return Error("XML tree needs " + parseMemoryText());
  }
  if (!parsed) {
    std::string reason = parsed.description();
    // Lowercased to read as the tail of the "XML syntax error on line N: ..." message.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error(
        "XML syntax error on line " +
        std::to_string(lineAt(utf8, static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)))) +
        ": " + reason);
  }
  // The walk runs only when the Strict prefix occurs somewhere in the text.
  if (utf8.find(kStrictPrefix) != std::string::npos) strictToTransitional(doc);
  return Status::success();
}

}  // namespace tabulon::workbook

namespace tabulon::workbook {

namespace {

std::string_view afterColon(std::string_view name) {
  // Uses the last colon, so "a:b:c" gives "c".
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::string_view xmlLocalName(const pugi::xml_node& node) { return afterColon(node.name()); }

std::string_view xmlLocalName(const pugi::xml_attribute& attribute) {
  return afterColon(attribute.name());
}

// First element child whose local name matches, under any prefix; an empty node when there is
// none.
pugi::xml_node xmlChild(const pugi::xml_node& parent, std::string_view localName) {
  for (pugi::xml_node node : parent.children()) {
    if (node.type() == pugi::node_element && xmlLocalName(node) == localName) return node;
  }
  return {};
}

pugi::xml_attribute xmlAttribute(const pugi::xml_node& node, std::string_view localName) {
  for (pugi::xml_attribute a : node.attributes()) {
    if (xmlLocalName(a) == localName) return a;
  }
  return {};
}

// Splits at the first colon and keeps it, so "x:row" gives "x:"; an unprefixed name gives "".
std::string xmlPrefix(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? "" : std::string(name.substr(0, colon + 1));
}

}  // namespace tabulon::workbook
