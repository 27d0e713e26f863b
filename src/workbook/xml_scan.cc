/*
 * Checks a UTF-8 part for well-formedness in one forward pass over nesting, with no recursion and
 * no tree, and reports where the root's wanted children lie. Scanner walks text_ with a single
 * cursor pos_. document() handles the prolog, the one root element and what may follow it.
 * element() keeps an explicit stack of open elements and calls startTag, characterData, endTag,
 * comment, cdata and processingInstruction in turn. Each helper moves pos_ past what it consumed,
 * or returns false after storing the failure in error_, which the public entry points hand back as
 * the returned Error.
 */
#include "workbook/xml_scan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.h"

namespace tabulon::workbook {

namespace {

// Worksheets nest about six levels deep; the bound keeps hostile nesting from growing the
// scanner's stack with the size of the part.
constexpr size_t kMaxElementDepth = 10000;

// The longest entity reference body the scanner reads before calling it invalid.
constexpr size_t kMaxReferenceLength = 32;

// What a byte means inside character data or an attribute value: kPlain bytes are stepped over in
// a tight loop, and every other class stops that loop and picks the switch case that handles it.
enum ByteClass : uint8_t { kPlain = 0, kMarkup, kReference, kControl, kNonAscii, kQuote };

// Tab, newline and carriage return are the only control bytes left plain. Quotes stop the loop
// only in attribute values, where attributeValue() decides whether the quote ends the value.
constexpr std::array<uint8_t, 256> makeByteClasses(bool attributeValue) {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = kControl;
  classes['\t'] = classes['\n'] = classes['\r'] = kPlain;
  classes['<'] = kMarkup;
  classes['&'] = kReference;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = kNonAscii;
  if (attributeValue) classes['"'] = classes['\''] = kQuote;
  return classes;
}

// Built at compile time, so the hot loops index a constant table.
constexpr std::array<uint8_t, 256> kTextClasses = makeByteClasses(false);
constexpr std::array<uint8_t, 256> kAttributeClasses = makeByteClasses(true);

// ASCII name characters; every byte from 0x80 up may belong to a name and is checked as UTF-8.
constexpr std::array<bool, 256> makeNameChars(bool start) {
  std::array<bool, 256> chars{};
  for (int c = 'a'; c <= 'z'; ++c) chars[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) chars[c] = true;
  chars['_'] = chars[':'] = true;
  // Digits, '-' and '.' may continue a name but not start it, so "a1" is a name and "1a" is not.
  if (!start) {
    for (int c = '0'; c <= '9'; ++c) chars[c] = true;
    chars['-'] = chars['.'] = true;
  }
  return chars;
}

// Both tables are false for every byte from 0x80 up; name() sends those bytes to nonAscii()
// instead.
constexpr std::array<bool, 256> kAsciiNameStart = makeNameChars(true);
constexpr std::array<bool, 256> kAsciiNameChars = makeNameChars(false);

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML 1.0 production [2] Char.
bool isXmlChar(uint32_t cp) {
  // The surrogates 0xD800 to 0xDFFF and 0xFFFE and 0xFFFF fall outside every range here.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string illegalCharacter(uint32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  // Hex digits are prepended until the value is used up and at least four are written: 0x1 gives
  // "U+0001" and 0x1F600 gives "U+1F600".
  for (uint32_t v = cp; v != 0 || digits.size() < 4; v >>= 4) digits.insert(0, 1, kHex[v & 0xF]);
  return "illegal character code U+" + digits;
}

std::string_view localName(std::string_view name) {
  // Cut at the last colon, so "x:sheet" gives "sheet" and a name with no colon is its own local
  // name.
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// One forward pass, no tree. Mismatched end tags are found through a stack of name views into
// the text, so memory stays proportional to the nesting depth.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Result<std::vector<RootChild>> document(std::initializer_list<std::string_view> wanted) {
    // wanted_ is read by record() only while document() runs.
    wanted_ = wanted;
    std::vector<RootChild> children;
    if (!document(&children)) return *error_;
    return children;
  }

  // The span of the element whose start tag begins at `offset`.
  Result<ElementSpan> elementAt(size_t offset) {
    // startTag() steps over the byte at `offset` without looking at it, so that byte must be the
    // '<'. The byte-order mark and prolog handling of document() are skipped.
    pos_ = offset;
    ElementSpan span;
    if (!element(nullptr, &span)) return *error_;
    return span;
  }

 private:
  // name views text_; begin is the '<' of the start tag and innerBegin the byte after its '>'.
  // With the end tag's position they make an ElementSpan.
  struct OpenElement {
    std::string_view name;
    size_t begin;
    size_t innerBegin;
  };

  bool fail(size_t offset, std::string_view reason) {
    // Every caller returns at once after a failure, so error_ holds the first fault found.
    error_ = xmlSyntaxError(text_, offset, reason);
    return false;
  }
  // The offset is the end of the text, so the reported line is the last one.
  bool failEof() { return fail(text_.size(), "unexpected EOF"); }

  bool startsWith(std::string_view prefix) const {
    // std::min keeps substr from throwing once pos_ has run past the end.
    return text_.substr(std::min(pos_, text_.size())).starts_with(prefix);
  }

  bool skipSpace() {
    size_t from = pos_;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    return pos_ != from;
  }

  bool document(std::vector<RootChild>* children) {
    // A byte-order mark is skipped first, and `start` then marks the only place an XML declaration
    // may sit.
    if (startsWith("\xEF\xBB\xBF")) pos_ = 3;
    const size_t start = pos_;
    bool seenRoot = false;
    bool seenDoctype = false;
    // Each round consumes one item: white space, a processing instruction, a comment, a DOCTYPE
    // before the root, or the root element itself. Anything else fails.
    while (true) {
      skipSpace();
      if (pos_ >= text_.size()) {
        // Reaching the end is success only after a root element has been scanned.
        if (seenRoot) return true;
        // Like an empty part: the reader ran into the end before any element.
        error_ = Error("EOF");
        return false;
      }
      if (startsWith("<?")) {
        // pos_ == start holds only when nothing, not even white space, came before this
        // instruction.
        if (!processingInstruction(pos_ == start)) return false;
      } else if (startsWith("<!--")) {
        if (!comment()) return false;
      } else if (startsWith("<!DOCTYPE")) {
        // A DOCTYPE is allowed at most once, and only before the root.
        if (seenRoot || seenDoctype) return fail(pos_, "unexpected DOCTYPE");
        seenDoctype = true;
        if (!doctype()) return false;
      } else if (seenRoot) {
        return fail(pos_, "unexpected content after the root element");
      } else if (startsWith("</")) {
        return fail(pos_, "unexpected end element before the root element");
      } else if (text_[pos_] == '<') {
        // The root's own span is dropped; only its wanted children go to `children`.
        ElementSpan root;
        if (!element(children, &root)) return false;
        seenRoot = true;
      } else {
        return fail(pos_, "unexpected content before the root element");
      }
    }
  }

  // Scans the element whose start tag is at pos_, up to and including its end tag, recording
  // its wanted children when `children` is given.
  bool element(std::vector<RootChild>* children, ElementSpan* span) {
    // The stack also holds the outer element, so when its size is 1 the next start tag is a direct
    // child.
    std::vector<OpenElement> open;
    size_t at = pos_;
    std::string_view name;
    bool empty = false;
    if (!startTag(&name, &empty)) return false;
    if (empty) {
      *span = {at, pos_, pos_, pos_};
      return true;
    }
    open.push_back({name, at, pos_});
    while (true) {
      if (!characterData()) return false;
      if (pos_ >= text_.size()) return failEof();
      at = pos_;
      // '\0' stands for a '<' that is the last byte; that case falls to startTag(), which fails
      // with "expected element name after <".
      const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
      if (next == '/') {
        if (!endTag(open.back().name)) return false;
        const OpenElement closed = open.back();
        open.pop_back();
        // Example: in "<a><b>x</b></a>", closing b gives begin 3, innerBegin 6, innerEnd 7 and end
        // 11.
        const ElementSpan closedSpan{closed.begin, closed.innerBegin, at, pos_};
        if (open.empty()) {
          *span = closedSpan;
          return true;
        }
        // After the pop, size 1 means the element just closed was a direct child of the outer
        // element.
        if (open.size() == 1 && children != nullptr) record(children, closed.name, closedSpan);
      } else if (next == '!') {
        if (startsWith("<!--")) {
          if (!comment()) return false;
        } else if (startsWith("<![CDATA[")) {
          if (!cdata()) return false;
        } else {
          return fail(pos_, "unexpected markup <!");
        }
      } else if (next == '?') {
        if (!processingInstruction(false)) return false;
      } else {
        if (!startTag(&name, &empty)) return false;
        if (empty) {
          if (open.size() == 1 && children != nullptr)
            record(children, name, {at, pos_, pos_, pos_});
        } else {
          // Only open elements count toward the bound; empty-element tags never push.
          if (open.size() >= kMaxElementDepth) return fail(at, "exceeded max depth");
          open.push_back({name, at, pos_});
        }
      }
    }
  }

  void record(std::vector<RootChild>* children, std::string_view name, const ElementSpan& span) {
    // Comparison is by local name, so any prefix matches. A name listed twice in `wanted` is
    // recorded twice.
    const std::string_view local = localName(name);
    for (std::string_view wanted : wanted_) {
      if (local == wanted) children->push_back({wanted, span});
    }
  }

  // A name at pos_; false without an error when no name starts there.
  bool name(std::string_view* out) {
    const size_t from = pos_;
    const size_t size = text_.size();
    const char* data = text_.data();
    if (pos_ >= size) return false;
    const unsigned char first = static_cast<unsigned char>(data[pos_]);
    // A byte from 0x80 up may start a name and is checked by nonAscii() in the loop. An ASCII byte
    // that cannot start a name returns false with no error set.
    if (!kAsciiNameStart[first] && first < 0x80) return false;
    while (pos_ < size) {
      const unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (kAsciiNameChars[c]) {
        ++pos_;
      } else if (c >= 0x80) {
        // nonAscii() has set error_, which callers test before writing their own message.
        if (!nonAscii()) return false;
      } else {
        break;
      }
    }
    *out = std::string_view(data + from, pos_ - from);
    return true;
  }

  bool startTag(std::string_view* elementName, bool* empty) {
    ++pos_;  // '<'
    // When name() failed on bad UTF-8, error_ is already set and that more precise message is
    // kept.
    if (!name(elementName)) return error_ ? false : fail(pos_, "expected element name after <");
    while (true) {
      // The white space flag is kept so that attributes written together, as in a='1'b='2', are
      // refused below.
      const bool spaced = skipSpace();
      if (pos_ >= text_.size()) return failEof();
      const char c = text_[pos_];
      if (c == '>') {
        ++pos_;
        *empty = false;
        return true;
      }
      if (c == '/') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
          pos_ += 2;
          *empty = true;
          return true;
        }
        return fail(pos_, "expected /> in element");
      }
      std::string_view attributeName;
      if (!name(&attributeName)) {
        return error_ ? false : fail(pos_, "invalid character in element " + quote(*elementName));
      }
      if (!spaced) return fail(pos_, "missing space before attribute " + quote(attributeName));
      skipSpace();
      if (pos_ >= text_.size()) return failEof();
      if (text_[pos_] != '=') return fail(pos_, "attribute name without = in element");
      ++pos_;
      skipSpace();
      if (pos_ >= text_.size()) return failEof();
      if (text_[pos_] != '"' && text_[pos_] != '\'') {
        return fail(pos_, "unquoted or missing attribute value in element");
      }
      // attributeValue() reads through the matching closing quote and leaves pos_ after it.
      if (!attributeValue()) return false;
    }
  }

  bool attributeValue() {
    // The opening quote is consumed here. A quote of the other kind is stepped over, so a='say
    // "hi"' is accepted.
    const char quoteChar = text_[pos_++];
    while (true) {
      while (pos_ < text_.size() &&
             kAttributeClasses[static_cast<unsigned char>(text_[pos_])] == kPlain) {
        ++pos_;
      }
      if (pos_ >= text_.size()) return failEof();
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      switch (kAttributeClasses[c]) {
        case kQuote:
          ++pos_;
          if (static_cast<char>(c) == quoteChar) return true;
          break;
        case kMarkup:
          return fail(pos_, "unescaped < inside attribute value");
        case kReference:
          if (!reference()) return false;
          break;
        case kControl:
          return fail(pos_, illegalCharacter(c));
        default:
          if (!nonAscii()) return false;
      }
    }
  }

  bool endTag(std::string_view expected) {
    // The name must be followed only by optional white space and '>', and it must equal the
    // innermost open name byte for byte, prefix included.
    pos_ += 2;  // "</"
    std::string_view found;
    if (!name(&found)) return error_ ? false : fail(pos_, "expected element name after </");
    skipSpace();
    if (pos_ >= text_.size()) return failEof();
    if (text_[pos_] != '>')
      return fail(pos_, "invalid characters between </" + std::string(found) + " and >");
    if (found != expected) {
      return fail(
          pos_, "element <" + std::string(expected) + "> closed by </" + std::string(found) + ">");
    }
    ++pos_;
    return true;
  }

  // Text up to the next '<' or the end.
  bool characterData() {
    while (true) {
      while (pos_ < text_.size() &&
             kTextClasses[static_cast<unsigned char>(text_[pos_])] == kPlain) {
        ++pos_;
      }
      // Running into the end is no error here; element() reports it after the return.
      if (pos_ >= text_.size()) return true;
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      switch (kTextClasses[c]) {
        case kMarkup:
          return true;
        case kReference:
          if (!reference()) return false;
          break;
        case kControl:
          return fail(pos_, illegalCharacter(c));
        default:
          if (!nonAscii()) return false;
      }
    }
  }

  // An entity or character reference at pos_. Without a document type only the five
  // predefined entities exist.
  bool reference() {
    const size_t at = pos_;
    // The body is read up to kMaxReferenceLength name bytes or '#'. A longer run, or any other
    // byte, must be the ';' or the reference is refused.
    size_t end = at + 1;
    while (end < text_.size() && end - at <= kMaxReferenceLength &&
           (kAsciiNameChars[static_cast<unsigned char>(text_[end])] || text_[end] == '#')) {
      ++end;
    }
    const std::string_view body = text_.substr(at + 1, end - at - 1);
    if (end >= text_.size() || text_[end] != ';') {
      return fail(at, "invalid character entity &" + std::string(body) + " (no semicolon)");
    }
    bool valid = false;
    if (!body.empty() && body[0] == '#') {
      // Only a lowercase 'x' marks hexadecimal; in "&#X41;" the 'X' is taken as a digit and
      // refused.
      const bool hex = body.size() > 1 && body[1] == 'x';
      const std::string_view digits = body.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      valid = !digits.empty();
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          valid = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + v;
        // Stopping above 0x10FFFF also keeps cp from overflowing on long digit runs, so
        // "&#x110000;" is refused.
        if (cp > 0x10FFFF) {
          valid = false;
          break;
        }
      }
      // The value must still be an XML character: "&#0;" and "&#xFFFE;" are refused.
      valid = valid && isXmlChar(cp);
    } else {
      valid = body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos";
    }
    if (!valid) return fail(at, "invalid character entity &" + std::string(body) + ";");
    pos_ = end + 1;
    return true;
  }

  bool nonAscii() {
    // At most four bytes, the longest UTF-8 sequence, go to the decoder, and pos_ moves by the
    // length it consumed.
    const utf8::Decoded decoded = utf8::decode(text_.substr(pos_, 4));
    if (!decoded.valid) return fail(pos_, "invalid UTF-8");
    if (!isXmlChar(decoded.codePoint)) return fail(pos_, illegalCharacter(decoded.codePoint));
    pos_ += decoded.length;
    return true;
  }

  // Checks the characters of a comment, CDATA section or processing instruction.
  bool characters(size_t from, size_t to) {
    // pos_ is left at `to`; callers then move it past the closing delimiter.
    pos_ = from;
    while (pos_ < to) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c >= 0x80) {
        if (!nonAscii()) return false;
      } else if (kTextClasses[c] == kControl) {
        return fail(pos_, illegalCharacter(c));
      } else {
        ++pos_;
      }
    }
    return true;
  }

  bool comment() {
    // The first "--" after "<!--" must begin "-->", so "<!-- a -- b -->" fails at the inner
    // dashes.
    const size_t dashes = text_.find("--", pos_ + 4);
    if (dashes == std::string_view::npos) return failEof();
    if (dashes + 2 >= text_.size() || text_[dashes + 2] != '>') {
      return fail(dashes, "invalid sequence \"--\" not allowed in comments");
    }
    if (!characters(pos_ + 4, dashes)) return false;
    pos_ = dashes + 3;
    return true;
  }

  bool cdata() {
    // The content runs to the first "]]>" and is checked only as characters.
    const size_t close = text_.find("]]>", pos_ + 9);
    if (close == std::string_view::npos) return failEof();
    if (!characters(pos_ + 9, close)) return false;
    pos_ = close + 3;
    return true;
  }

  bool processingInstruction(bool atDocumentStart) {
    const size_t at = pos_;
    pos_ += 2;
    std::string_view target;
    if (!name(&target)) return error_ ? false : fail(pos_, "expected target name after <?");
    // The target "xml" in any letter case counts as a declaration.
    const bool declaration = target.size() == 3 && (target[0] | 0x20) == 'x' &&
                             (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l';
    if (declaration && !atDocumentStart) {
      return fail(at, "XML declaration allowed only at the start of the document");
    }
    const size_t close = text_.find("?>", pos_);
    if (close == std::string_view::npos) return failEof();
    // The target must be followed by white space or directly by "?>": "<?abc?>" passes and
    // "<?abc/x?>" fails at '/'.
    if (close != pos_ && !isSpace(text_[pos_])) {
      return fail(pos_, "invalid character after processing instruction target");
    }
    if (!characters(pos_, close)) return false;
    pos_ = close + 2;
    return true;
  }

  // A document type declaration, skipped: its internal subset may hold quoted texts, comments
  // and declarations, none of which this reader uses.
  bool doctype() {
    // Brackets are counted so that a '>' inside the internal subset does not end the DOCTYPE.
    // Quoted texts are jumped over whole, so their brackets and '>' are not counted.
    int brackets = 0;
    pos_ += 9;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        const size_t close = text_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return failEof();
        pos_ = close + 1;
      } else if (startsWith("<!--")) {
        if (!comment()) return false;
      } else if (c == '[') {
        ++brackets;
        ++pos_;
      } else if (c == ']') {
        --brackets;
        ++pos_;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return failEof();
  }

  // Only a view is kept, so the caller's buffer must outlive the Scanner.
  std::string_view text_;
  std::initializer_list<std::string_view> wanted_;
  size_t pos_ = 0;
  // Set by fail(), or set to "EOF" directly, and read only after a false return.
  std::optional<Error> error_;
};

}  // namespace

Error xmlSyntaxError(std::string_view text, size_t offset, std::string_view reason) {
  // Lines are counted by '\n' before the offset; an offset past the end counts the whole text.
  const size_t line =
      1 + std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n');
  return Error("XML syntax error on line " + std::to_string(line) + ": " + std::string(reason));
}

Result<std::vector<RootChild>> scanXmlDocument(std::string_view text,
                                               std::initializer_list<std::string_view> wanted) {
  // A fresh Scanner per call, so no state carries over between documents.
  return Scanner(text).document(wanted);
}

Result<ElementSpan> scanXmlElement(std::string_view text, size_t offset) {
  return Scanner(text).elementAt(offset);
}

}  // namespace tabulon::workbook
