/*
 * Implements XmlScanner, a pull scanner that checks a UTF-8 part for well-formedness as it goes
 * and hands out start, end and text events as views into the document, and builds scanXmlDocument
 * and scanXmlElement on it. next() is the single driver. It moves a cursor pos_, keeps a stack of
 * open element names, and stores the name, attributes or text of the last event. A self-closing
 * tag comes out as a start event and then an end event, through pendingEnd_. skipElement() and
 * readText() are built on next() and are meant to follow a kStart. Plain ASCII runs are checked
 * eight bytes at a time before a byte-by-byte check that also notes references and carriage
 * returns that need decoding.
 */
#include "workbook/xml_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace tabulon::workbook {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML 1.0 NameStartChar and NameChar, simplified to ASCII plus every byte from 0x80 up; the
// bytes from 0x80 up are checked as UTF-8 once the name has been found.
constexpr std::array<bool, 256> makeNameBytes(bool start) {
  std::array<bool, 256> bytes{};
  for (int c = 'a'; c <= 'z'; ++c) bytes[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) bytes[c] = true;
  bytes['_'] = bytes[':'] = true;
  // Every byte from 0x80 up counts as a name byte, so scanName() crosses multibyte names in one
  // loop and checks their UTF-8 afterwards.
  for (int c = 0x80; c < 0x100; ++c) bytes[c] = true;
  if (!start) {
    for (int c = '0'; c <= '9'; ++c) bytes[c] = true;
    bytes['-'] = bytes['.'] = true;
  }
  return bytes;
}

constexpr std::array<bool, 256> kNameStartBytes = makeNameBytes(true);
constexpr std::array<bool, 256> kNameBytes = makeNameBytes(false);

// Because bytes from 0x80 up pass, a name may start with any non-ASCII byte; scanName() then
// checks the sequence.
bool isNameStart(char c) { return kNameStartBytes[static_cast<unsigned char>(c)]; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// XML 1.0 production Char.
bool isXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

std::string illegalCharacter(unsigned long c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  for (unsigned long v = c; v != 0 || digits.size() < 4; v >>= 4) {
    digits.insert(0, 1, kHex[v & 0xF]);
  }
  return "illegal character code U+" + digits;
}

const char* find(const char* p, const char* end, std::string_view needle) {
  // Returns the first match or nullptr, and never looks past `end`.
  size_t at = std::string_view(p, end - p).find(needle);
  return at == std::string_view::npos ? nullptr : p + at;
}

// Eight bytes at a time. A byte below 0x20 borrows in the subtraction and so sets its own top
// bit; a byte from 0x80 up has it set already.
constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kTopBits = 0x80 * kEveryByte;
// Example for one byte: 0x41 - 0x20 = 0x21, with the top bit clear in both, so 'A' passes; 0x0A -
// 0x20 borrows to 0xEA, whose top bit is set, so a newline fails.
constexpr uint64_t kSpaceBytes = 0x20 * kEveryByte;

uint64_t loadWord(const char* p) {
  uint64_t word;
  // memcpy reads eight bytes at any alignment; the caller must make sure eight bytes remain in the
  // document.
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Every byte lies in [0x20, 0x7F].
bool isAsciiWord(uint64_t word) { return ((word | (word - kSpaceBytes)) & kTopBits) == 0; }

// Some byte equals `c` (a byte that is zero after the exclusive or borrows and shows its top bit;
// no other byte can).
bool hasByte(uint64_t word, unsigned char c) {
  uint64_t x = word ^ (c * kEveryByte);
  // Example: for c = '<' and a byte 0x3C, x is 0, 0 - 1 borrows to 0xFF, and ~x also has its top
  // bit, so the test fires.
  return ((x - kEveryByte) & ~x & kTopBits) != 0;
}

// Text that needs no check beyond its end: printable ASCII without '&' or '<', so no entity,
// control character, carriage return or UTF-8 sequence. Most values in a worksheet are short,
// so a last part of fewer than eight bytes is read as a whole word when the document goes on
// that far (on little-endian machines), the bytes past `end` replaced by spaces.
bool isPlainText(const char* p, const char* end, const char* documentEnd) {
  for (; end - p >= 8; p += 8) {
    uint64_t word = loadWord(p);
    if (!isAsciiWord(word) || hasByte(word, '&') || hasByte(word, '<')) return false;
  }
  if (p == end) return true;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes may be read only while the document still holds them, even though the bytes past
    // `end` are then masked away.
    if (documentEnd - p >= 8) {
      // Example: with three bytes left, keep = 0xFFFFFF. On little-endian those are the word's low
      // bytes, and the five bytes above become 0x20, which passes every test.
      uint64_t keep = (uint64_t{1} << (8 * (end - p))) - 1;
      uint64_t word = (loadWord(p) & keep) | (kSpaceBytes & ~keep);
      return isAsciiWord(word) && !hasByte(word, '&') && !hasByte(word, '<');
    }
  }
  // Near the end of the document, or on big-endian machines, the last bytes are checked one at a
  // time.
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '&' || c == '<') return false;
  }
  return true;
}

// The value of a character reference body ("#65", "#x41"); nothing when malformed or when it
// names no XML character.
std::optional<unsigned long> characterReference(std::string_view body) {
  // Needs '#' and at least one more byte; "#x" is then refused for having no digits.
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    // Checked after each digit, so long digit runs stop before the value overflows; "#x110000" is
    // refused at its last digit.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (!isXmlChar(value)) return std::nullopt;
  return value;
}

std::optional<char> predefinedEntity(std::string_view name) {
  // The five entities XML predefines; no others are accepted.
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// The longest reference body read before the reference counts as cut off.
constexpr size_t kMaxReferenceLength = 32;

}  // namespace

Error xmlSyntaxError(std::string_view text, size_t offset, std::string_view reason) {
  const size_t line =
      1 + std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n');
  return Error("XML syntax error on line " + std::to_string(line) + ": " + std::string(reason));
}

// Every pointer indexes `document`, which must outlive the scanner and every view it hands out.
XmlScanner::XmlScanner(std::string_view document, Extent extent)
    : document_(document),
      extent_(extent),
      documentStart_(document.data()),
      pos_(document.data()),
      end_(document.data() + document.size()),
      eventBegin_(document.data()) {
  // A UTF-8 byte order mark is no content.
  if (document.size() >= 3 && std::memcmp(pos_, "\xEF\xBB\xBF", 3) == 0) {
    // documentStart_ past the mark is also the only place a later XML declaration is accepted.
    documentStart_ += 3;
    pos_ = eventBegin_ = documentStart_;
  }
}

XmlScanner::XmlScanner(std::string_view document, size_t offset) : XmlScanner(document) {
  // Starts at `offset`, clamped to the size, with an empty stack, so the first start tag read
  // there becomes the outermost element.
  pos_ = eventBegin_ = document.data() + std::min(offset, document.size());
}

std::string_view XmlScanner::localName() const {
  // Cut at the first colon, so "x:sheet" gives "sheet".
  size_t colon = name_.find(':');
  return colon == std::string_view::npos ? name_ : name_.substr(colon + 1);
}

std::optional<XmlAttribute> XmlScanner::attribute(std::string_view name) const {
  // The full name as written is compared, prefix included, and the first of any duplicates wins.
  for (const XmlAttribute& a : attributes_) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

XmlScanner::Event XmlScanner::fail(const char* at, std::string_view reason) {
  error_ = xmlSyntaxError(document_, static_cast<size_t>(at - document_.data()), reason);
  // With pos_ at the end and error_ set, every later next() returns kError at once.
  pos_ = end_;
  return Event::kError;
}

bool XmlScanner::failed(const char* at, std::string_view reason) {
  fail(at, reason);
  return false;
}

bool XmlScanner::checkCharacters(const char* p, const char* end, bool& hasCarriageReturn) {
  while (p < end) {
    // A whole word of bytes in [0x20, 0x7F] is passed at once. Otherwise one byte, or one UTF-8
    // sequence, is checked.
    if (end - p >= 8 && isAsciiWord(loadWord(p))) {
      p += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c == '\r') {
        // A carriage return is allowed but recorded, since decoding must turn it into a newline.
        hasCarriageReturn = true;
      } else if (c < 0x20 && c != '\n' && c != '\t') {
        return failed(p, illegalCharacter(c));
      }
      ++p;
      continue;
    }
    // At most four bytes, and never any past `end`, go to the decoder.
    utf8::Decoded decoded = utf8::decode(std::string_view(p, std::min<ptrdiff_t>(end - p, 4)));
    if (!decoded.valid) return failed(p, "invalid UTF-8");
    if (!isXmlChar(decoded.codePoint)) return failed(p, illegalCharacter(decoded.codePoint));
    p += decoded.length;
  }
  return true;
}

const char* XmlScanner::scanName(const char* p) {
  const char* q = p;
  // `seen` ORs the name's bytes together, so the UTF-8 check runs only when some byte had its top
  // bit set. ASCII names cost one loop. Returns the name's end, or nullptr with the error set.
  unsigned char seen = 0;
  while (q < end_ && kNameBytes[static_cast<unsigned char>(*q)]) {
    seen |= static_cast<unsigned char>(*q);
    ++q;
  }
  bool hasCarriageReturn = false;
  if ((seen & 0x80) != 0 && !checkCharacters(p, q, hasCarriageReturn)) return nullptr;
  return q;
}

const char* XmlScanner::checkReference(const char* p, const char* end) {
  const char* q = p + 1;
  // The < 0x80 test stops the body at a non-ASCII byte, which kNameBytes would accept. The body
  // holds at most kMaxReferenceLength bytes and must end in ';'.
  while (q < end && static_cast<size_t>(q - p) <= kMaxReferenceLength &&
         (kNameBytes[static_cast<unsigned char>(*q)] || *q == '#') &&
         static_cast<unsigned char>(*q) < 0x80) {
    ++q;
  }
  std::string_view body(p + 1, q - p - 1);
  if (q >= end || *q != ';') {
    fail(p, "invalid character entity &" + std::string(body) + " (no semicolon)");
    return nullptr;
  }
  // A body starting with '#' must name an XML character; any other body must be one of the five
  // predefined entities.
  bool ok = !body.empty() && body[0] == '#' ? characterReference(body).has_value()
                                            : predefinedEntity(body).has_value();
  if (!ok) {
    fail(p, "invalid character entity &" + std::string(body) + ";");
    return nullptr;
  }
  return q + 1;
}

bool XmlScanner::checkReferences(const char* p, const char* end, bool& hasReference) {
  for (;;) {
    // memchr jumps from '&' to '&'; the text between references needs no check here, because the
    // caller has already checked its characters.
    const char* amp = static_cast<const char*>(std::memchr(p, '&', end - p));
    if (amp == nullptr) return true;
    hasReference = true;
    p = checkReference(amp, end);
    if (p == nullptr) return false;
  }
}

XmlScanner::Event XmlScanner::next() {
  // An error, once stored, is returned by every later call.
  if (error_) return Event::kError;
  // The second half of an empty-element tag: the name was pushed by the start event and is popped
  // here without reading bytes. With eventBegin_ == pos_, the end tag is zero bytes long.
  if (pendingEnd_) {
    pendingEnd_ = false;
    eventBegin_ = pos_;
    name_ = stack_.back();
    stack_.pop_back();
    return Event::kEnd;
  }
  // Once the root has closed, a kRootElement scanner stops at once, while a kDocument scanner
  // reads on to check what follows.
  const bool afterRoot = rootSeen_ && stack_.empty();
  if (afterRoot && extent_ == Extent::kRootElement) return Event::kDone;
  for (;;) {
    if (pos_ >= end_) {
      if (afterRoot) return Event::kDone;
      if (!stack_.empty()) return fail(end_, "unexpected EOF");
      // Nothing but white space, comments or processing instructions was found: the plain "EOF"
      // message, with no line.
      error_ = Error("EOF");
      return Event::kError;
    }
    const char* p = pos_;
    if (*p != '<') {
      const char* lt = static_cast<const char*>(std::memchr(p, '<', end_ - p));
      const char* stop = lt == nullptr ? end_ : lt;
      // Text outside any element produces no event; outsideText() decides what is allowed there.
      if (stack_.empty()) {
        if (!outsideText(p, stop)) return Event::kError;
        pos_ = stop;
        continue;
      }
      bool hasReference = false;
      bool hasCarriageReturn = false;
      // The fast check runs first; characters and references are examined, and the decoding flags
      // set, only when it fails.
      if (!isPlainText(p, stop, end_) && (!checkCharacters(p, stop, hasCarriageReturn) ||
                                          !checkReferences(p, stop, hasReference))) {
        return Event::kError;
      }
      eventBegin_ = p;
      pos_ = stop;
      text_ = std::string_view(p, stop - p);
      // When set, text_ is not the value as read, and appendDecoded() must be applied before use.
      textNeedsDecoding_ = hasReference || hasCarriageReturn;
      return Event::kText;
    }
    // A '<' that is the last byte.
    if (p + 1 >= end_) return fail(end_, "unexpected EOF");
    char c = p[1];
    if (c == '?') {
      if (!processingInstruction(p)) return Event::kError;
      continue;
    }
    // Comments and processing instructions are accepted anywhere, after the root too.
    if (c == '!' && end_ - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      if (!comment(p)) return Event::kError;
      continue;
    }
    // Start tags, end tags and other "<!" markup after the root are refused.
    if (afterRoot) return fail(p, "unexpected content after the root element");
    if (c == '/') return endTag(p);
    if (c == '!') {
      // An event comes back for CDATA or an error; nothing comes back for a DOCTYPE that has been
      // skipped.
      if (std::optional<Event> e = markupDeclaration(p)) return *e;
      continue;
    }
    return startTag(p);
  }
}

bool XmlScanner::outsideText(const char* p, const char* end) {
  // For a whole document, only white space may lie outside the root. With any other extent, any
  // well-formed text is accepted there.
  if (extent_ == Extent::kDocument) {
    const char* content = skipSpace(p, end);
    if (content == end) return true;
    return failed(content, rootSeen_ ? "unexpected content after the root element"
                                     : "unexpected content before the root element");
  }
  bool hasReference = false;
  bool hasCarriageReturn = false;
  return checkCharacters(p, end, hasCarriageReturn) && checkReferences(p, end, hasReference);
}

XmlScanner::Event XmlScanner::startTag(const char* p) {
  const char* q = p + 1;
  // q is p[1], which next() has already checked lies in the document.
  if (!isNameStart(*q)) return fail(q, "expected element name after <");
  const char* nameEnd = scanName(q);
  if (nameEnd == nullptr) return Event::kError;
  // A name that reaches the end of the document cannot be followed by '>'.
  if (nameEnd >= end_) return fail(end_, "unexpected EOF");
  std::string_view name(q, nameEnd - q);
  // attributes_ is reused, so the previous start tag's attributes are gone after this point.
  attributes_.clear();
  q = nameEnd;
  for (;;) {
    const char* afterSpace = skipSpace(q, end_);
    if (afterSpace >= end_) return fail(end_, "unexpected EOF");
    char c = *afterSpace;
    if (c == '>') {
      q = afterSpace + 1;
      break;
    }
    if (c == '/') {
      if (afterSpace + 1 >= end_) return fail(end_, "unexpected EOF");
      if (afterSpace[1] != '>') return fail(afterSpace, "expected /> in element");
      q = afterSpace + 2;
      // pendingEnd_ makes the next call to next() report the matching end.
      pendingEnd_ = true;
      break;
    }
    if (!isNameStart(c)) return fail(afterSpace, "expected attribute name in element");
    const char* attrEnd = scanName(afterSpace);
    if (attrEnd == nullptr) return Event::kError;
    XmlAttribute attribute;
    attribute.name = std::string_view(afterSpace, attrEnd - afterSpace);
    // afterSpace == q means no white space separates this attribute from the name or from the
    // previous value.
    if (afterSpace == q) {
      return fail(afterSpace, "missing space before attribute " + quote(attribute.name));
    }
    q = skipSpace(attrEnd, end_);
    if (q >= end_) return fail(end_, "unexpected EOF");
    if (*q != '=') return fail(q, "attribute name without = in element");
    q = skipSpace(q + 1, end_);
    if (q >= end_) return fail(end_, "unexpected EOF");
    char quoteChar = *q;
    if (quoteChar != '"' && quoteChar != '\'') {
      return fail(q, "unquoted or missing attribute value in element");
    }
    const char* valueStart = q + 1;
    const char* close =
        static_cast<const char*>(std::memchr(valueStart, quoteChar, end_ - valueStart));
    if (close == nullptr) return fail(end_, "unexpected EOF");
    bool hasReference = false;
    bool hasCarriageReturn = false;
    // A plain value skips every further check and keeps needsDecoding false.
    if (!isPlainText(valueStart, close, end_)) {
      if (const void* lt = std::memchr(valueStart, '<', close - valueStart)) {
        return fail(static_cast<const char*>(lt), "unescaped < inside attribute value");
      }
      if (!checkCharacters(valueStart, close, hasCarriageReturn) ||
          !checkReferences(valueStart, close, hasReference)) {
        return Event::kError;
      }
    }
    // raw is the value as written; needsDecoding tells whether appendDecoded() must be applied.
    attribute.raw = std::string_view(valueStart, close - valueStart);
    attribute.needsDecoding = hasReference || hasCarriageReturn;
    attributes_.push_back(attribute);
    q = close + 1;
  }
  // An empty-element tag is pushed too, and the pending end pops it.
  if (stack_.size() >= kMaxDepth) return fail(p, "exceeded max depth");
  stack_.push_back(name);
  rootSeen_ = true;
  name_ = name;
  // eventBegin_ at the '<' and pos_ past the '>' bound the start tag.
  eventBegin_ = p;
  pos_ = q;
  return Event::kStart;
}

XmlScanner::Event XmlScanner::endTag(const char* p) {
  const char* q = p + 2;
  if (q >= end_) return fail(end_, "unexpected EOF");
  if (!isNameStart(*q)) return fail(q, "expected element name after </");
  const char* nameEnd = scanName(q);
  if (nameEnd == nullptr) return Event::kError;
  std::string_view name(q, nameEnd - q);
  const char* close = skipSpace(nameEnd, end_);
  if (close >= end_) return fail(end_, "unexpected EOF");
  if (*close != '>') {
    return fail(close, "invalid characters between </" + std::string(name) + " and >");
  }
  // Refused when no element is open, as can happen for a scanner started mid-document.
  if (stack_.empty()) return fail(p, "unexpected end element </" + std::string(name) + ">");
  if (stack_.back() != name) {
    return fail(
        p, "element <" + std::string(stack_.back()) + "> closed by </" + std::string(name) + ">");
  }
  stack_.pop_back();
  name_ = name;
  eventBegin_ = p;
  pos_ = close + 1;
  return Event::kEnd;
}

bool XmlScanner::comment(const char* p) {
  const char* body = p + 4;
  const char* dashes = find(body, end_, "--");
  // dashes + 2 >= end_ means the "--" is at the very end and cannot be "-->".
  if (dashes == nullptr || dashes + 2 >= end_) return failed(end_, "unexpected EOF");
  if (dashes[2] != '>') return failed(dashes, "invalid sequence \"--\" not allowed in comments");
  bool hasCarriageReturn = false;
  if (!checkCharacters(body, dashes, hasCarriageReturn)) return false;
  pos_ = dashes + 3;
  return true;
}

bool XmlScanner::processingInstruction(const char* p) {
  const char* target = p + 2;
  if (target >= end_) return failed(end_, "unexpected EOF");
  if (!isNameStart(*target)) return failed(target, "expected target name after <?");
  const char* targetEnd = scanName(target);
  if (targetEnd == nullptr) return false;
  // The XML declaration is a processing instruction by its syntax; only the first bytes may hold
  // it.
  const bool declaration = targetEnd - target == 3 && (target[0] | 0x20) == 'x' &&
                           (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
  // Any byte before it, white space included, makes the declaration an error.
  if (declaration && p != documentStart_) {
    return failed(p, "XML declaration allowed only at the start of the document");
  }
  const char* close = find(targetEnd, end_, "?>");
  if (close == nullptr) return failed(end_, "unexpected EOF");
  // The target must be followed by white space or directly by "?>".
  if (close != targetEnd && !isSpace(*targetEnd)) {
    return failed(targetEnd, "invalid character after processing instruction target");
  }
  bool hasCarriageReturn = false;
  if (!checkCharacters(targetEnd, close, hasCarriageReturn)) return false;
  pos_ = close + 2;
  return true;
}

std::optional<XmlScanner::Event> XmlScanner::markupDeclaration(const char* p) {
  std::string_view rest(p, end_ - p);
  if (rest.starts_with("<![CDATA[")) {
    const char* start = p + 9;
    const char* close = find(start, end_, "]]>");
    if (close == nullptr) return fail(end_, "unexpected EOF in CDATA section");
    // CDATA must lie inside an element. Its text is the bytes between the delimiters, with
    // textNeedsDecoding_ false.
    if (stack_.empty()) return fail(p, "CDATA section outside the root element");
    bool hasCarriageReturn = false;
    if (!checkCharacters(start, close, hasCarriageReturn)) return Event::kError;
    eventBegin_ = p;
    pos_ = close + 3;
    text_ = std::string_view(start, close - start);
    textNeedsDecoding_ = false;
    return Event::kText;
  }
  // Only "DOCTYPE" in all upper or all lower case, only outside every element, and only once.
  if (stack_.empty() && (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype"))) {
    if (doctypeSeen_) return fail(p, "unexpected DOCTYPE");
    doctypeSeen_ = true;
    if (!doctype(p)) return Event::kError;
    return std::nullopt;
  }
  return fail(p, "invalid <! directive");
}

bool XmlScanner::doctype(const char* p) {
  // Passed over as a whole: the internal subset may hold declarations with quoted text and
  // comments; none of them is used.
  int brackets = 0;
  // p + 9 is past "<!DOCTYPE".
  const char* q = p + 9;
  while (q < end_) {
    const char c = *q;
    if (c == '"' || c == '\'') {
      const char* close = static_cast<const char*>(std::memchr(q + 1, c, end_ - q - 1));
      // A quote that never closes leaves the loop and reports EOF.
      if (close == nullptr) break;
      q = close + 1;
    } else if (c == '<' && end_ - q >= 4 && std::memcmp(q, "<!--", 4) == 0) {
      if (!comment(q)) return false;
      // comment() leaves pos_ after "-->", which becomes the new position.
      q = pos_;
    } else if (c == '[') {
      ++brackets;
      ++q;
    } else if (c == ']') {
      --brackets;
      ++q;
    } else if (c == '>' && brackets <= 0) {
      pos_ = q + 1;
      return true;
    } else {
      ++q;
    }
  }
  return failed(end_, "unexpected EOF");
}

bool XmlScanner::skipElement() {
  // Meant to follow a kStart, whose name is on the stack; the element is done when the stack
  // shrinks back below it. With pendingEnd_ set, the element was empty, and one next() delivers
  // its end.
  size_t target = stack_.size() - 1;
  if (pendingEnd_) {
    next();
    return true;
  }
  for (;;) {
    Event e = next();
    if (e == Event::kError) return false;
    if (e == Event::kEnd && stack_.size() == target) return true;
  }
}

// Collects an element's text up to its end tag and skips child elements. One piece needing no
// decoding is returned as a view into the document. Several pieces, or one that needs decoding,
// are joined in `scratch`, and `text` then views `scratch`.
bool XmlScanner::readText(std::string& scratch, std::string_view& text) {
  text = std::string_view();
  size_t pieces = 0;
  bool firstNeedsDecoding = false;
  for (;;) {
    switch (next()) {
      case Event::kText:
        if (pieces == 0) {
          text = text_;
          firstNeedsDecoding = textNeedsDecoding_;
        } else {
          // The first piece is copied into scratch only when a second one arrives.
          if (pieces == 1) {
            scratch.clear();
            if (firstNeedsDecoding)
              appendDecoded(scratch, text);
            else
              scratch.append(text);
          }
          if (textNeedsDecoding_)
            appendDecoded(scratch, text_);
          else
            scratch.append(text_);
        }
        ++pieces;
        break;
      case Event::kStart:
        if (!skipElement()) return false;
        break;
      case Event::kEnd:
        if (pieces == 1 && firstNeedsDecoding) {
          scratch.clear();
          appendDecoded(scratch, text);
          text = scratch;
        } else if (pieces > 1) {
          text = scratch;
        }
        return true;
      // Reaching kDone or an error before the end tag means the element never closed.
      case Event::kDone:
      case Event::kError:
        return false;
    }
  }
}

// Turns "\r\n" and a lone "\r" into "\n" and replaces each reference with its character, so
// "a&amp;b\r\n" gives "a&b\n". A reference with no value is dropped.
void XmlScanner::appendDecoded(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '&') {
      size_t stop = raw.find_first_of("&\r", i);
      if (stop == std::string_view::npos) stop = raw.size();
      out.append(raw.substr(i, stop - i));
      i = stop;
      continue;
    }
    size_t semicolon = raw.find(';', i);
    if (semicolon == std::string_view::npos) {  // cannot happen after the scanner's checks
      out.append(raw.substr(i));
      return;
    }
    std::string_view body = raw.substr(i + 1, semicolon - i - 1);
    if (!body.empty() && body[0] == '#') {
      if (std::optional<unsigned long> cp = characterReference(body)) {
        utf8::append(out, static_cast<uint32_t>(*cp));
      }
    } else if (std::optional<char> ch = predefinedEntity(body)) {
      out.push_back(*ch);
    }
    i = semicolon + 1;
  }
}

Result<std::vector<RootChild>> scanXmlDocument(std::string_view text,
                                               std::initializer_list<std::string_view> wanted) {
  XmlScanner scanner(text, XmlScanner::Extent::kDocument);
  std::vector<RootChild> children;
  for (;;) {
    switch (scanner.next()) {
      case XmlScanner::Event::kError:
        return scanner.error();
      case XmlScanner::Event::kDone:
        return children;
      case XmlScanner::Event::kStart: {
        // Depth 2 means a child of the root. Each wanted child is skipped as a whole and recorded
        // with its four offsets, so its descendants never reach this loop.
        if (scanner.depth() != 2) break;
        const std::string_view* match =
            std::find(wanted.begin(), wanted.end(), scanner.localName());
        if (match == wanted.end()) break;
        ElementSpan span;
        span.begin = scanner.eventBegin();
        span.innerBegin = scanner.eventEnd();
        if (!scanner.skipElement()) return scanner.error();
        span.innerEnd = scanner.eventBegin();
        span.end = scanner.eventEnd();
        children.push_back({*match, span});
        break;
      }
      case XmlScanner::Event::kEnd:
      case XmlScanner::Event::kText:
        break;
    }
  }
}

Result<ElementSpan> scanXmlElement(std::string_view text, size_t offset) {
  // The offset must point at a '<'.
  if (offset >= text.size() || text[offset] != '<') {
    return xmlSyntaxError(text, offset, "expected an element");
  }
  XmlScanner scanner(text, offset);
  XmlScanner::Event e = scanner.next();
  if (e == XmlScanner::Event::kError) return scanner.error();
  // A comment or processing instruction at `offset` would be passed over by next(), so the first
  // event must be a start tag at exactly that offset.
  if (e != XmlScanner::Event::kStart || scanner.eventBegin() != offset) {
    return xmlSyntaxError(text, offset, "expected an element");
  }
  ElementSpan span;
  span.begin = offset;
  span.innerBegin = scanner.eventEnd();
  if (!scanner.skipElement()) return scanner.error();
  span.innerEnd = scanner.eventBegin();
  span.end = scanner.eventEnd();
  return span;
}

}  // namespace tabulon::workbook
