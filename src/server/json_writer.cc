#include "server/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/utf8.h"

#if defined(__SSE2__) && !defined(TABULON_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tabulon::server {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// A JsonWriter hands its text on once it holds this much, whatever the nesting.
constexpr size_t kHandOnBytes = 4096;

// ASCII bytes that a JSON string must or should not carry as themselves.
constexpr std::array<bool, 128> makeAsciiEscapes() {
  std::array<bool, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = true;
  return table;
}
constexpr std::array<bool, 128> kAsciiEscapes = makeAsciiEscapes();

// The escape of one ASCII character that needs one, written to `out`; returns its length.
size_t asciiEscape(unsigned char c, char* out) {
  char second = 0;
  switch (c) {
    case '"':
      second = '"';
      break;
    case '\\':
      second = '\\';
      break;
    case '\n':
      second = 'n';
      break;
    case '\r':
      second = 'r';
      break;
    case '\t':
      second = 't';
      break;
    case '\b':
      second = 'b';
      break;
    case '\f':
      second = 'f';
      break;
    default:
      std::memcpy(out, "\\u00", 4);
      out[4] = kHexDigits[c >> 4];
      out[5] = kHexDigits[c & 0xF];
      return 6;
  }
  out[0] = '\\';
  out[1] = second;
  return 2;
}

// The first byte at or after `p` that needs an escape or is not ASCII, looked for a block at a
// time while a whole block is left; else where the last whole block ended.
const char* skipPlainAscii(const char* p, const char* end);

// Walks `text`, appending runs that need no escape (plain ASCII and valid UTF-8 other than
// U+2028 and U+2029) unchanged and calling `escape(out, sequence)` with the one-level escape of
// every character that needs one.
template <typename Escape>
void escapeInto(std::string& out, std::string_view text, Escape escape) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    char sequence[8];
    size_t sequenceLength = 0;
    size_t consumed = 0;
    while (run < end) {
      run = skipPlainAscii(run, end);
      if (run == end) break;
      auto c = static_cast<unsigned char>(*run);
      if (c < 0x80) {
        if (!kAsciiEscapes[c]) {
          ++run;
          continue;
        }
        sequenceLength = asciiEscape(c, sequence);
        consumed = 1;
        break;
      }
      utf8::Decoded d = utf8::decode(std::string_view(run, static_cast<size_t>(end - run)));
      if (d.valid && d.codePoint != 0x2028 && d.codePoint != 0x2029) {
        run += d.length;
        continue;
      }
      const char* replacement = !d.valid                ? "\\ufffd"
                                : d.codePoint == 0x2028 ? "\\u2028"
                                                        : "\\u2029";
      std::memcpy(sequence, replacement, 6);
      sequenceLength = 6;
      consumed = d.length;
      break;
    }
    out.append(p, static_cast<size_t>(run - p));
    if (run == end) break;
    escape(out, std::string_view(sequence, sequenceLength));
    p = run + consumed;
  }
}

// Up to eight bytes of a short text in one word, read with loads of fixed size (overlapping
// where they must) and filled out with "a": a word built byte by byte in memory would stall its
// own reading.
inline uint64_t shortWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    return first | uint64_t{last} << 32;
  }
  if (n >= 2) {
    uint16_t first;
    uint16_t last;
    std::memcpy(&first, p, 2);
    std::memcpy(&last, p + n - 2, 2);
    return uint64_t{0x61616161} << 32 | uint64_t{last} << 16 | first;
  }
  if (n == 1) return uint64_t{0x61616161616161} << 8 | static_cast<unsigned char>(*p);
  return 0x6161616161616161;
}

#if defined(__SSE2__) && !defined(TABULON_NO_SIMD)

// True when one of sixteen bytes needs an escape or is not ASCII: a control character, `"`,
// `\`, `<`, `>`, `&`, or a byte from 0x80. A signed comparison below 0x20 finds both the
// control characters and the bytes from 0x80.
inline int escapeMask(__m128i v) {
  const __m128i found = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  return _mm_movemask_epi8(found);
}

inline bool escapeInVector(__m128i v) { return escapeMask(v) != 0; }

const char* skipPlainAscii(const char* p, const char* end) {
  while (end - p >= 16) {
    const int mask = escapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
  return p;
}

// True for a text of ASCII characters that no escape touches, the usual cell name or value;
// looked at sixteen bytes at a time, a shorter text as two words.
bool needsNoEscape(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 16) {
    // The last sixteen bytes overlap the block before them where the length is no multiple.
    const char* const last = p + n - 16;
    for (; p < last; p += 16) {
      if (escapeInVector(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return false;
    }
    return !escapeInVector(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)));
  }
  uint64_t low;
  uint64_t high = 0x6161616161616161;
  if (n >= 8) {
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + n - 8, 8);
  } else {
    low = shortWord(p, n);
  }
  return !escapeInVector(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
}

#else

// True when one of eight bytes needs an escape or is not ASCII: a control character, `"`, `\`,
// `<`, `>`, `&`, or a byte from 0x80. Each test sets a byte's high bit where it holds; a byte of
// zero after subtracting one, or below 0x20 after subtracting 0x20, borrows into its high bit.
inline uint64_t escapeFlags(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  uint64_t found = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                   zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\')) |
                   zeroByte(word ^ (kOnes * '<')) | zeroByte(word ^ (kOnes * '>')) |
                   zeroByte(word ^ (kOnes * '&'));
  return found;
}

inline bool escapeInWord(uint64_t word) { return escapeFlags(word) != 0; }

// A borrow in the tests above runs only into later bytes, so the lowest byte flagged is the
// first that needs looking at.
const char* skipPlainAscii(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (const uint64_t found = escapeFlags(word); found != 0) {
        return p + (std::countr_zero(found) >> 3);
      }
      p += 8;
    }
  }
  return p;
}

// True for a text of ASCII characters that no escape touches, the usual cell name or value;
// looked at eight bytes at a time.
bool needsNoEscape(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (escapeInWord(word)) return false;
    p += 8;
    n -= 8;
  }
  if (n == 0) return true;
  // The last bytes in one word, overlapping the word before them where there is one.
  if (text.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    return !escapeInWord(word);
  }
  return !escapeInWord(shortWord(p, n));
}

#endif

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text) {
  escapeInto(out, text, [](std::string& o, std::string_view sequence) { o.append(sequence); });
}

void appendJsonString(std::string& out, std::string_view value) {
  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  appendJsonEscaped(out, value);
  out.push_back('"');
}

void appendJsonStringEscapedTwice(std::string& out, std::string_view value) {
  out.append("\\\"");
  // A one-level escape is ASCII made of a backslash, letters, digits and at most one quote.
  escapeInto(out, value, [](std::string& o, std::string_view sequence) {
    for (char c : sequence) {
      if (c == '\\' || c == '"') o.push_back('\\');
      o.push_back(c);
    }
  });
  out.append("\\\"");
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");  // JSON has no form for these; no caller passes one
    return;
  }
  // The shortest digits that read back as the value, then laid out as a plain decimal between
  // 1e-6 and 1e21 (so that an id such as 1000000 reads as it was sent) and with an exponent
  // without a leading zero beyond ("1e+21", "1e-7").
  char buffer[64];
  std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(r.ptr - buffer));
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  std::string_view exponentText = text.substr(e + 2);  // after "e+" or "e-"
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out.append(mantissa);
    out.append(exponent < 0 ? "e-" : "e+");
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
    return;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exponent) + 1);
  }
}

void EmbeddedTextSink::text(std::string_view piece) {
  appendJsonEscaped(buffer_, piece);
  maybeFlush();
}

void EmbeddedTextSink::jsonString(std::string_view value) {
  appendJsonStringEscapedTwice(buffer_, value);
  maybeFlush();
}

void EmbeddedTextSink::formed(std::string_view piece) {
  buffer_.append(piece);
  maybeFlush();
}

void EmbeddedTextSink::maybeFlush() {
  if (buffer_.size() >= flushBytes_) flush_(buffer_);
}

void JsonWriter::handOn() {
  if (!hasItems_.empty() && used_ < kHandOnBytes) return;
  flush();
}

void JsonWriter::continueArray(size_t depth) { hasItems_.assign(depth, true); }

void JsonWriter::flush() {
  if (used_ == 0) return;
  sink_.formed(std::string_view(out_.data(), used_));
  handedOn_ += used_;
  used_ = 0;
}

void JsonWriter::laterElements(std::string_view formed) {
  if (formed.empty()) return;
  flush();
  sink_.formed(formed);
  handedOn_ += formed.size();
}

void JsonWriter::grow(size_t bytes) {
  out_.resize(std::max(2 * out_.size(), used_ + bytes + kHandOnBytes));
}

// Only a line feed among the writer's own characters needs an escape inside a JSON string.
void JsonWriter::newLine(size_t depth) {
  // The line break and indentation of the usual depths in one piece.
  static constexpr std::string_view kLine = "\n                                ";
  static constexpr std::string_view kEmbeddedLine = "\\n                                ";
  std::string_view line = embeds_ ? kEmbeddedLine : kLine;
  size_t breakBytes = line.size() - kLine.size() + 1;
  if (breakBytes + depth * 2 <= line.size()) {
    put(line.substr(0, breakBytes + depth * 2));
    return;
  }
  put(line.substr(0, breakBytes));
  std::memset(room(depth * 2), ' ', depth * 2);
  used_ += depth * 2;
}

void JsonWriter::appendString(std::string_view value) {
  if (needsNoEscape(value)) {
    std::string_view quote = embeds_ ? "\\\"" : "\"";
    char* p = room(value.size() + 2 * quote.size());
    std::memcpy(p, quote.data(), quote.size());
    std::memcpy(p + quote.size(), value.data(), value.size());
    std::memcpy(p + quote.size() + value.size(), quote.data(), quote.size());
    used_ += value.size() + 2 * quote.size();
    return;
  }
  scratch_.clear();
  if (embeds_) {
    appendJsonStringEscapedTwice(scratch_, value);
  } else {
    appendJsonString(scratch_, value);
  }
  put(scratch_);
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) put(',');
  hasItems_.back() = true;
  if (layout_ == JsonLayout::kIndented) newLine(hasItems_.size());
}

void JsonWriter::close(char bracket) {
  bool hadItems = hasItems_.back();
  hasItems_.pop_back();
  if (hadItems && layout_ == JsonLayout::kIndented) newLine(hasItems_.size());
  put(bracket);
  handOn();
}

void JsonWriter::beginObject() {
  beforeValue();
  put('{');
  hasItems_.push_back(false);
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
  beforeValue();
  put('[');
  hasItems_.push_back(false);
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendString(name);
  put(layout_ == JsonLayout::kIndented ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
  beforeValue();
  appendString(value);
  handOn();
}

namespace {

// Copies `n` bytes, from W to 2W of them, as two overlapping pieces of W bytes.
template <size_t W>
inline void copyOverlapping(char* to, const char* from, size_t n) {
  char head[W];
  char tail[W];
  std::memcpy(head, from, W);
  std::memcpy(tail, from + n - W, W);
  std::memcpy(to, head, W);
  std::memcpy(to + n - W, tail, W);
}

// Copies a short piece without a call into the C library, the usual cell name or value.
inline char* copyPiece(char* to, std::string_view piece) {
  size_t n = piece.size();
  const char* from = piece.data();
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    copyOverlapping<16>(to, from, n);
  } else if (n >= 8) {
    copyOverlapping<8>(to, from, n);
  } else if (n >= 4) {
    copyOverlapping<4>(to, from, n);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return to + n;
}

}  // namespace

void JsonWriter::prepareRecord(std::initializer_list<StringMember> members, size_t depth) {
  RecordPieces& r = record_;
  r.keys.clear();
  r.firstPrefix.clear();
  r.nextPrefix.clear();
  r.depth = depth;
  const bool indented = layout_ == JsonLayout::kIndented;
  const std::string_view quote = embeds_ ? "\\\"" : "\"";
  auto line = [&](size_t level) {
    std::string text;
    if (!indented) return text;
    text.append(embeds_ ? "\\n" : "\n");
    text.append(2 * level, ' ');
    return text;
  };
  for (const StringMember& member : members) {
    r.keys.emplace_back(member.key);
    std::string key;
    if (embeds_) {
      appendJsonStringEscapedTwice(key, member.key);
    } else {
      appendJsonString(key, member.key);
    }
    key.append(indented ? ": " : ":");
    key.append(quote);
    r.firstPrefix.push_back("{" + line(depth) + key);
    r.nextPrefix.push_back(std::string(quote) + "," + line(depth) + key);
  }
  r.close = std::string(quote) + line(depth - 1) + "}";
  r.separator = "," + line(depth - 1);
  r.separatorAndFirst = r.separator + (r.firstPrefix.empty() ? "" : r.firstPrefix[0]);
}

void JsonWriter::useRecord(std::initializer_list<StringMember> members, size_t depth) {
  // The text around the values is worked out once for a run of objects with the same keys.
  bool same = record_.depth == depth && record_.keys.size() == members.size();
  size_t i = 0;
  for (auto it = members.begin(); same && it != members.end(); ++it, ++i) {
    // Short keys, compared in place.
    const std::string& kept = record_.keys[i];
    same = kept.size() == it->key.size();
    for (size_t j = 0; same && j < kept.size(); ++j) same = kept[j] == it->key[j];
  }
  if (!same) prepareRecord(members, depth);
}

void JsonWriter::stringObject(std::initializer_list<StringMember> members) {
  // A later element of an array, the usual case, has its separator written with the object.
  const bool laterElement = atLaterElement();
  if (!laterElement) beforeValue();
  const size_t depth = hasItems_.size() + 1;
  useRecord(members, depth);
  size_t i = 0;

  const size_t count = members.size();
  if (count > kMaxRecordMembers) {
    // Beyond the usual few members: member by member.
    if (laterElement) {
      put(',');
      if (layout_ == JsonLayout::kIndented) newLine(hasItems_.size());
    }
    put('{');
    hasItems_.push_back(false);
    for (const StringMember& member : members) {
      if (member.value == nullptr) continue;
      key(member.key);
      string(*member.value);
    }
    close('}');
    return;
  }
  // Each value as it is when it needs no escape, else its escaped form, gathered in scratch_.
  // Plain arrays that need no clearing: only the entries of shown members are read.
  struct Piece {
    const char* data;
    size_t size;
  };
  Piece values[kMaxRecordMembers];
  size_t escapedFrom[kMaxRecordMembers];
  size_t escapedTo[kMaxRecordMembers];
  bool escaped[kMaxRecordMembers] = {};
  const size_t quoteBytes = embeds_ ? 2 : 1;
  size_t bytes = record_.close.size() + record_.separator.size();
  scratch_.clear();
  for (i = 0; i < count; ++i) {
    const StringMember& member = members.begin()[i];
    if (member.value == nullptr) continue;
    bytes += record_.firstPrefix[i].size() + record_.nextPrefix[i].size();
    const std::string_view value = *member.value;
    values[i] = {value.data(), value.size()};
    if (member.plain || needsNoEscape(value)) {
      bytes += value.size();
      continue;
    }
    escaped[i] = true;
    escapedFrom[i] = scratch_.size() + quoteBytes;
    if (embeds_) {
      appendJsonStringEscapedTwice(scratch_, value);
    } else {
      appendJsonString(scratch_, value);
    }
    escapedTo[i] = scratch_.size() - quoteBytes;
    bytes += escapedTo[i] - escapedFrom[i];
  }
  char* p = room(bytes);
  char* const start = p;
  if (laterElement) p = copyPiece(p, record_.separator);
  bool first = true;
  for (i = 0; i < count; ++i) {
    if (members.begin()[i].value == nullptr) continue;
    p = copyPiece(p, first ? record_.firstPrefix[i] : record_.nextPrefix[i]);
    first = false;
    p = copyPiece(p, escaped[i] ? std::string_view(scratch_).substr(escapedFrom[i],
                                                                    escapedTo[i] - escapedFrom[i])
                                : std::string_view(values[i].data, values[i].size));
  }
  p = copyPiece(p, first ? std::string_view("{}") : std::string_view(record_.close));
  used_ += static_cast<size_t>(p - start);
  handOn();
}

void JsonWriter::stringPairObjects(std::string_view key0, std::string_view key1,
                                   std::span<const StringPair> pairs) {
  auto general = [&](const StringPair& pair) {
    stringObject({{key0, &pair.first, pair.firstPlain},
                  {key1, pair.second.empty() ? nullptr : &pair.second, pair.secondPlain}});
  };
  size_t i = 0;
  // The first element of an array, or objects outside one, the usual way.
  for (; i < pairs.size() && !atLaterElement(); ++i) general(pairs[i]);
  if (i == pairs.size()) return;
  const std::string_view none;
  useRecord({{key0, &none}, {key1, &none}}, hasItems_.size() + 1);
  const std::string_view open = record_.separatorAndFirst;
  const std::string_view next = record_.nextPrefix[1];
  const std::string_view close = record_.close;
  // The writer's own pieces, padded to a fixed size: each is copied whole, past its end into
  // room that the next piece overwrites, in two vector moves.
  constexpr size_t kPieceBytes = 32;
  const bool padded =
      open.size() <= kPieceBytes && next.size() <= kPieceBytes && close.size() <= kPieceBytes;
  char pieces[3][kPieceBytes] = {};
  if (padded) {
    std::memcpy(pieces[0], open.data(), open.size());
    std::memcpy(pieces[1], next.data(), next.size());
    std::memcpy(pieces[2], close.data(), close.size());
  }
  auto copyOwn = [&](char* to, int index, std::string_view piece) {
    if (!padded) return copyPiece(to, piece);
    std::memcpy(to, pieces[index], kPieceBytes);
    return to + piece.size();
  };
  for (; i < pairs.size(); ++i) {
    const StringPair& pair = pairs[i];
    const bool shown = !pair.second.empty();
    if (!(pair.firstPlain || needsNoEscape(pair.first)) ||
        (shown && !(pair.secondPlain || needsNoEscape(pair.second)))) {
      general(pair);  // written with its escapes
      continue;
    }
    const size_t bytes = open.size() + pair.first.size() +
                         (shown ? next.size() + pair.second.size() : 0) + close.size();
    char* const start = room(bytes + kPieceBytes);
    char* p = copyOwn(start, 0, open);
    p = copyPiece(p, pair.first);
    if (shown) {
      p = copyOwn(p, 1, next);
      p = copyPiece(p, pair.second);
    }
    copyOwn(p, 2, close);
    used_ += bytes;
    if (used_ >= kHandOnBytes) handOn();
  }
}

void JsonWriter::number(double value) {
  beforeValue();
  scratch_.clear();
  appendJsonNumber(scratch_, value);
  put(scratch_);
  handOn();
}

void JsonWriter::integer(long long value) {
  beforeValue();
  char digits[24];
  std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<size_t>(written.ptr - digits)));
  handOn();
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  put(value ? "true" : "false");
  handOn();
}

void JsonWriter::null() {
  beforeValue();
  put("null");
  handOn();
}

}  // namespace tabulon::server
