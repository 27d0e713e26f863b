#include "workbook/xml_scanner.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace tabulon::workbook {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML 1.0 NameStartChar, simplified to ASCII plus every byte of a multi-byte UTF-8 sequence.
bool isNameStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

const char* skipName(const char* p, const char* end) {
  while (p < end && isNameChar(*p)) ++p;
  return p;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

// XML 1.0 production Char.
bool isXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

const char* find(const char* p, const char* end, std::string_view needle) {
  const char* hit = std::search(p, end, needle.begin(), needle.end());
  return hit == end ? nullptr : hit;
}

// The value of a character reference body ("#65", "#x41"); nothing when malformed.
std::optional<unsigned long> characterReference(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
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
  }
  if (!isXmlChar(value)) return std::nullopt;
  return value;
}

std::optional<char> predefinedEntity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// An entity name longer than this cannot be one of ours; the message shows only this much.
constexpr size_t kMaxReferenceLength = 16;

}  // namespace

XmlScanner::XmlScanner(std::string_view document)
    : document_(document), pos_(document.data()), end_(document.data() + document.size()) {
  // A UTF-8 byte order mark is no content.
  if (document.size() >= 3 && std::memcmp(pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
}

std::string_view XmlScanner::localName() const {
  size_t colon = name_.find(':');
  return colon == std::string_view::npos ? name_ : name_.substr(colon + 1);
}

std::optional<XmlAttribute> XmlScanner::attribute(std::string_view name) const {
  for (const XmlAttribute& a : attributes_) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

XmlScanner::Event XmlScanner::fail(const char* at, std::string reason) {
  size_t line = 1 + static_cast<size_t>(std::count(document_.data(), at, '\n'));
  error_ = Error("XML syntax error on line " + std::to_string(line) + ": " + reason);
  pos_ = end_;
  return Event::kError;
}

const char* XmlScanner::checkReference(const char* p, const char* end) {
  const char* limit = p + std::min<size_t>(static_cast<size_t>(end - p), kMaxReferenceLength + 2);
  const char* semicolon = static_cast<const char*>(std::memchr(p, ';', limit - p));
  if (semicolon == nullptr) {
    fail(p, "invalid character entity " + std::string(p, limit));
    return nullptr;
  }
  std::string_view body(p + 1, semicolon - p - 1);
  bool ok = !body.empty() && body[0] == '#' ? characterReference(body).has_value()
                                            : predefinedEntity(body).has_value();
  if (!ok) {
    fail(p, "invalid character entity " + std::string(p, semicolon + 1));
    return nullptr;
  }
  return semicolon + 1;
}

bool XmlScanner::checkReferences(const char* p, const char* end, bool& hasReference) {
  for (;;) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', end - p));
    if (amp == nullptr) return true;
    hasReference = true;
    p = checkReference(amp, end);
    if (p == nullptr) return false;
  }
}

XmlScanner::Event XmlScanner::next() {
  if (error_) return Event::kError;
  if (pendingEnd_) {
    pendingEnd_ = false;
    name_ = stack_.back();
    stack_.pop_back();
    return Event::kEnd;
  }
  if (rootSeen_ && stack_.empty()) return Event::kDone;
  for (;;) {
    if (pos_ >= end_) {
      if (!stack_.empty() || rootSeen_) return fail(end_, "unexpected EOF");
      error_ = Error("EOF");
      return Event::kError;
    }
    const char* p = pos_;
    if (*p != '<') {
      const char* lt = static_cast<const char*>(std::memchr(p, '<', end_ - p));
      const char* stop = lt == nullptr ? end_ : lt;
      bool hasReference = false;
      if (!checkReferences(p, stop, hasReference)) return Event::kError;
      pos_ = stop;
      if (stack_.empty()) continue;  // white space (or stray text) outside the root
      text_ = std::string_view(p, stop - p);
      textNeedsDecoding_ = hasReference || std::memchr(p, '\r', stop - p) != nullptr;
      return Event::kText;
    }
    if (p + 1 >= end_) return fail(end_, "unexpected EOF");
    char c = p[1];
    if (c == '/') return endTag(p);
    if (c == '?') {
      const char* close = find(p + 2, end_, "?>");
      if (close == nullptr) return fail(end_, "unexpected EOF");
      pos_ = close + 2;
      continue;
    }
    if (c == '!') {
      if (std::optional<Event> e = markupDeclaration(p)) return *e;
      continue;
    }
    return startTag(p);
  }
}

XmlScanner::Event XmlScanner::startTag(const char* p) {
  const char* q = p + 1;
  if (!isNameStart(*q)) return fail(q, "expected element name after <");
  const char* nameEnd = skipName(q, end_);
  if (nameEnd >= end_) return fail(end_, "unexpected EOF");
  std::string_view name(q, nameEnd - q);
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
      pendingEnd_ = true;
      break;
    }
    if (afterSpace == q) return fail(q, "expected white space before attribute in element");
    if (!isNameStart(c)) return fail(afterSpace, "expected attribute name in element");
    const char* attrEnd = skipName(afterSpace, end_);
    XmlAttribute attribute;
    attribute.name = std::string_view(afterSpace, attrEnd - afterSpace);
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
    if (std::memchr(valueStart, '<', close - valueStart) != nullptr) {
      return fail(valueStart, "unescaped < inside quoted string");
    }
    bool hasReference = false;
    if (!checkReferences(valueStart, close, hasReference)) return Event::kError;
    attribute.raw = std::string_view(valueStart, close - valueStart);
    attribute.needsDecoding =
        hasReference || std::memchr(valueStart, '\r', close - valueStart) != nullptr;
    attributes_.push_back(attribute);
    q = close + 1;
  }
  if (stack_.size() >= kMaxDepth) return fail(p, "exceeded max depth");
  stack_.push_back(name);
  rootSeen_ = true;
  name_ = name;
  pos_ = q;
  return Event::kStart;
}

XmlScanner::Event XmlScanner::endTag(const char* p) {
  const char* q = p + 2;
  if (q >= end_) return fail(end_, "unexpected EOF");
  if (!isNameStart(*q)) return fail(q, "expected element name after </");
  const char* nameEnd = skipName(q, end_);
  std::string_view name(q, nameEnd - q);
  const char* close = skipSpace(nameEnd, end_);
  if (close >= end_) return fail(end_, "unexpected EOF");
  if (*close != '>') {
    return fail(close, "invalid characters between </" + std::string(name) + " and >");
  }
  if (stack_.empty()) return fail(p, "unexpected end element </" + std::string(name) + ">");
  if (stack_.back() != name) {
    return fail(
        p, "element <" + std::string(stack_.back()) + "> closed by </" + std::string(name) + ">");
  }
  stack_.pop_back();
  name_ = name;
  pos_ = close + 1;
  return Event::kEnd;
}

std::optional<XmlScanner::Event> XmlScanner::markupDeclaration(const char* p) {
  std::string_view rest(p, end_ - p);
  if (rest.starts_with("<!--")) {
    const char* close = find(p + 4, end_, "-->");
    if (close == nullptr) return fail(end_, "unexpected EOF");
    pos_ = close + 3;
    return std::nullopt;
  }
  if (rest.starts_with("<![CDATA[")) {
    const char* start = p + 9;
    const char* close = find(start, end_, "]]>");
    if (close == nullptr) return fail(end_, "unexpected EOF in CDATA section");
    pos_ = close + 3;
    if (stack_.empty()) return fail(p, "CDATA section outside the root element");
    text_ = std::string_view(start, close - start);
    textNeedsDecoding_ = false;
    return Event::kText;
  }
  if (stack_.empty() && (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype"))) {
    // Passed over as a whole: the internal subset may hold declarations with quoted text and
    // nested brackets; none of them is used.
    int nesting = 0;
    char quoteChar = 0;
    for (const char* q = p + 1; q < end_; ++q) {
      char c = *q;
      if (quoteChar != 0) {
        if (c == quoteChar) quoteChar = 0;
      } else if (c == '"' || c == '\'') {
        quoteChar = c;
      } else if (c == '<') {
        ++nesting;
      } else if (c == '>') {
        if (nesting == 0) {
          pos_ = q + 1;
          return std::nullopt;
        }
        --nesting;
      }
    }
    return fail(end_, "unexpected EOF");
  }
  return fail(p, "invalid <! directive");
}

bool XmlScanner::skipElement() {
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
      case Event::kDone:
      case Event::kError:
        return false;
    }
  }
}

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

}  // namespace tabulon::workbook
