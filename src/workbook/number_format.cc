/*
 * Formats cell values through spreadsheet number format codes. The NumberFormat constructor trims
 * a code, splits it at unquoted ";" into at most four sections and tokenizes each one. It then
 * classifies each section as a number, fraction, scientific, General, date-time or text layout, or
 * as unchanged when its shape is not rendered. To format, a number's text is normalised to its
 * displayed form, keeping its digits when the text was already plain; numberSection picks a
 * section by condition or sign, and renderSection passes it to the renderer for its kind. When no
 * section fits or a renderer declines, the normalised text comes back as it is.
 */
#include "workbook/number_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "base/utf8.h"
#include "workbook/styles.h"

namespace tabulon::workbook {
namespace {

// Sections of a format code, typed by position (ECMA-376 Part 1, 18.8.31 numFmts): positive,
// negative, zero, text. Later sections are ignored.
constexpr size_t kMaxSections = 4;

// Spreadsheet programs accept format codes of 255 characters; a code far beyond that is
// hostile, and applying it could turn every cell into megabytes of text.
constexpr size_t kMaxFormatCodeBytes = 4096;
// A text section repeats the value once per "@"; beyond this size the value shows unformatted.
constexpr size_t kMaxTextSectionBytes = 1 << 20;
// The first serial past 9999-12-31 in the 1900 date system; date-time sections leave larger
// values unformatted.
constexpr double kMaxDateSerial = 2958466.0;
// Times are counted in whole microseconds, so a day (8.64e10 of them) and any serial below
// kMaxDateSerial fit a 64-bit integer exactly.
constexpr long long kMicrosPerSecond = 1000000;
constexpr long long kMicrosPerDay = 86400 * kMicrosPerSecond;
// Fraction denominators stay below 10^digits; more digits would overflow 64 bits.
constexpr int kMaxDenominatorDigits = 15;

// ---------------------------------------------------------------------------------------------
// Decimal digits of a double.

// |value| = 0.d1 d2 ... dn * 10^point, digits without trailing zeros; zero has no digits.
struct Decimal {
  // Room for 32 digits; decompose copies at most that many, more than the 17 a shortest round-trip
  // form of a double needs.
  char digits[32];
  int count = 0;
  int point = 0;
};

// The decimal digits of |value|: the shortest round-trip digits when `significant` is 0, else
// the exact binary value rounded to that many significant digits (half to even).
Decimal decompose(double value, int significant) {
  Decimal d;
  value = std::fabs(value);
  // Zero, infinities and NaN yield no digits, which appendPlain and appendGeneral show as "0".
  if (value == 0 || !std::isfinite(value)) return d;
  char buffer[64];
  // With a precision, scientific to_chars writes significant - 1 digits after the point, so
  // `significant` digits in all: 1234.5 with 3 gives "1.23e+03", and with 0 the shortest
  // "1.2345e+03".
  std::to_chars_result written =
      significant == 0
          ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific)
          : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                          significant - 1);
  const char* p = buffer;
  const char* end = written.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, exponent);
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // The mantissa d.ddd is 0.dddd times ten, so point is the exponent plus one: "1.2345e+03" gives
  // digits 12345 with point 4, and 100 keeps only the digit 1 with point 3 once its trailing zeros
  // go.
  d.point = exponent + 1;
  return d;
}

// The length of the plain form with its point removed (sign and leading zero included).
size_t plainLengthWithoutPoint(const Decimal& d, bool negative) {
  // Examples: -0.005 (digits 5, point -2) gives 1 + 1 + 2 + 1 = 5 for "-0005", 1200 (digits 12,
  // point 4) gives 4, and zero gives 1 with no sign.
  size_t sign = negative ? 1 : 0;
  if (d.count == 0) return 1;
  if (d.point <= 0) return sign + 1 + static_cast<size_t>(-d.point) + d.count;
  return sign + static_cast<size_t>(std::max(d.count, d.point));
}

void appendPlain(std::string& out, const Decimal& d, bool negative) {
  if (d.count == 0) {
    out += '0';
    return;
  }
  if (negative) out += '-';
  // Three layouts by point: 0.0012 (point -2) writes "0." then two zeros and 12, 1200 (digits 12,
  // point 4) pads two zeros, and 12.5 (point 2) splits the digits at the point.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (d.point >= d.count) {
    out.append(d.digits, static_cast<size_t>(d.count));
    out.append(static_cast<size_t>(d.point - d.count), '0');
  } else {
    out.append(d.digits, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits + d.point, static_cast<size_t>(d.count - d.point));
  }
}

void appendExponent(std::string& out, int exponent, bool alwaysSign) {
  if (exponent < 0) {
    out += '-';
  } else if (alwaysSign) {
    out += '+';
  }
  // At least two exponent digits: 5 writes "05" and 123 writes "123"; "+" appears only when
  // alwaysSign is set.
  int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

void appendGeneral(std::string& out, double value, int digits) {
  digits = std::clamp(digits, 1, 17);
  Decimal d = decompose(value, digits);
  if (d.count == 0) {
    out += '0';
    return;
  }
  // The scientific form is used below 1E-4 or from 10^digits on: with 10 digits, 12345678901
  // writes "1.23456789E+10" (its rounded trailing zero dropped), 0.0001 stays "0.0001" and 0.00001
  // writes "1E-05".
  int exponent = d.point - 1;
  if (exponent < -4 || exponent >= digits) {
    if (value < 0) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
    }
    out += 'E';
    appendExponent(out, exponent, true);
    return;
  }
  appendPlain(out, d, value < 0);
}

// ---------------------------------------------------------------------------------------------
// Numeric text.

// A decimal number: optional sign, digits with an optional point (at least one digit), an
// optional exponent. Anything else ("1_000", " 1", "inf", "0x10") is text.
bool isDecimalNumber(std::string_view text) {
  // For example "1." and ".5" are numbers, while "1e", "." and "+" are not.
  size_t i = 0;
  size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == n;
}

// The value of a decimal number text; nothing for text, or for a number beyond the range of a
// double (such as 1E400), which stays text.
std::optional<double> parseNumber(std::string_view text) {
  if (!isDecimalNumber(text)) return std::nullopt;
  // std::from_chars takes no leading "+", so it is removed after the syntax check has accepted it.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A numeric text in its displayed form, with its value.
struct Normalized {
  // The input itself when it needs no change, else `storage`; a Normalized is never copied.
  std::string_view text;
  std::string storage;
  std::optional<double> value;
  // The digits of the value when the text held them already: at most 15 significant digits
  // are both the shortest round-trip digits and the 15-digit rounding of the double.
  std::optional<Decimal> digits;
};

// The digits of a text already in plain form ("-12.5", "0.001", "40000"; no leading or
// trailing zeros, at most 15 significant digits, under 16 characters without the point).
// Such a text is its own normalised form; everything else takes the general path.
std::optional<Decimal> plainDigits(std::string_view text) {
  size_t i = 0;
  size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  size_t integerBegin = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  size_t integerLength = i - integerBegin;
  // A leading zero is allowed only alone before the point, as in "0.5"; "012" and "-.5" take the
  // general path.
  if (integerLength == 0 || (integerLength > 1 && text[integerBegin] == '0')) return std::nullopt;
  size_t fractionLength = 0;
  if (i < n && text[i] == '.') {
    ++i;
    size_t fractionBegin = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    fractionLength = i - fractionBegin;
    // A fraction must have digits and must not end in "0": "1." and "1.50" take the general path.
    if (fractionLength == 0 || text[i - 1] == '0') return std::nullopt;
  }
  if (i != n || n - (fractionLength > 0 ? 1 : 0) >= 16) return std::nullopt;
  // All digits without the point; the first non-zero one starts the significant digits.
  char all[16];
  // The length check above caps the digits at 15, so they fit `all`.
  size_t length = 0;
  for (size_t j = integerBegin; j < n; ++j) {
    if (text[j] != '.') all[length++] = text[j];
  }
  size_t first = 0;
  while (first < length && all[first] == '0') ++first;
  Decimal d;
  // Only zeros: "0" gives the empty Decimal that stands for zero.
  if (first == length) {
    if (text[0] == '-') return std::nullopt;  // "-0" shows as "0"
    return d;
  }
  size_t last = length;
  while (all[last - 1] == '0') --last;
  if (last - first > 15) return std::nullopt;
  std::memcpy(d.digits, all + first, last - first);
  d.count = static_cast<int>(last - first);
  // Worked through for "0.001": the digits without the point are 0001, first is 3 and last is 4,
  // so the digit 1 gets point 1 - 3 = -2, that is 0.1 times 10^-2.
  d.point = static_cast<int>(integerLength) - static_cast<int>(first);
  return d;
}

// Fills `result` (which must be fresh); the value is parsed only when `withValue` is set or
// the text is not already in plain form.
void normalize(std::string_view text, bool withValue, Normalized& result) {
  // The plain text is kept as the display form and its digits stored, so rendering needs no second
  // decompose.
  if (std::optional<Decimal> digits = plainDigits(text)) {
    result.text = text;
    result.digits = digits;
    if (withValue) {
      double value = 0;
      std::from_chars(text.data(), text.data() + text.size(), value);
      result.value = value;
    }
    return;
  }
  result.value = parseNumber(text);
  // Text that is no decimal number keeps its text and gets no value; apply then treats it as text.
  if (!result.value) {
    result.text = text;
    return;
  }
  double value = *result.value;
  if (value == 0) value = 0;  // -0 shows as 0
  Decimal shortest = decompose(value, 0);
  // A shortest form under 16 characters shows plainly ("1e3" becomes "1000"); a longer one goes to
  // 15 significant digits, so "0.30000000000000004" becomes "0.3", and the value is read back from
  // that text so that formatting uses the rounded number.
  if (plainLengthWithoutPoint(shortest, value < 0) < 16) {
    appendPlain(result.storage, shortest, value < 0);
  } else {
    appendGeneral(result.storage, value, 15);
    result.value = parseNumber(result.storage);
  }
  result.text = result.storage;
}

// General's own rule: a plain form of fewer than 12 characters (point removed) shows as is,
// a longer one in the general form with 10 significant digits.
// `signShown` counts a "-" written before the magnitude.
void appendGeneralDisplay(std::string& out, double magnitude, const Decimal& shortest,
                          bool signShown) {
  // For example 1234567.891 has ten characters without its point and shows as is, while
  // 123456789012 has twelve and shows as "1.23456789E+11"; a shown "-" counts toward the twelve.
  if (plainLengthWithoutPoint(shortest, signShown) < 12) {
    appendPlain(out, shortest, false);
  } else {
    appendGeneral(out, magnitude, 10);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsed format codes.

enum class TokenKind : uint8_t {
  kLiteral,  // code_[offset, offset + length)
  kDigit,    // ch: '0', '#' or '?'
  kPoint,
  kComma,
  kPercent,
  kExponent,  // ch: '+' or '-'; the letter as written at offset
  kSlash,
  kAt,
  kGeneral,
  kAlign,
  kYear,
  kMonth,  // count: letters; months and minutes are told apart after the section is read
  kMinute,
  kDay,
  kWeekday,
  kHour,
  kSecond,
  kEra,
  kAmPm,  // code_[offset, offset + length), "/" at offset + count
  kElapsedHour,
  kElapsedMinute,
  kElapsedSecond,
  kFractionSecond,  // count: digits
};

// ch holds a placeholder character or an exponent sign, count a run of letters or a number of
// digits, and offset and length a slice of code_ from which literals, the exponent letter and
// AM/PM text are written; a comma with length 0 writes nothing.
struct Token {
  TokenKind kind;
  char ch = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// kUnchanged marks a shape that is not rendered: a value that selects such a section shows its
// normalised text instead.
enum class SectionKind : uint8_t {
  kNumber,
  kGeneral,
  kFraction,
  kScientific,
  kDate,
  kText,
  kUnchanged,
};

enum class Comparison : uint8_t { kLess, kLessEqual, kGreater, kGreaterEqual, kEqual, kNotEqual };

// A bracketed test such as "[<=100]"; numberSection tries it on the value in the first two
// sections.
struct Condition {
  Comparison comparison;
  double operand;
  bool matches(double value) const {
    switch (comparison) {
      case Comparison::kLess:
        return value < operand;
      case Comparison::kLessEqual:
        return value <= operand;
      case Comparison::kGreater:
        return value > operand;
      case Comparison::kGreaterEqual:
        return value >= operand;
      case Comparison::kEqual:
        return value == operand;
      case Comparison::kNotEqual:
        return value != operand;
    }
    return false;
  }
};

struct Section {
  SectionKind kind = SectionKind::kNumber;
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  bool alignStart = false;
  bool alignEnd = false;

  // Numbers, fractions and scientific codes.
  int percentCount = 0;
  int scaleCommas = 0;           // commas after the last integer placeholder: divide by 1000 each
  bool grouping = false;         // a comma between integer placeholders
  size_t pointIndex = SIZE_MAX;  // token index of the decimal point
  // The '0', '#' and '?' characters of the placeholders before the point (before the numerator in
  // a fraction), left to right; decimalSlots holds those after the point.
  std::vector<char> integerSlots;
  std::vector<char> decimalSlots;

  // Fractions: token indices of the numerator run, the slash and what follows it.
  size_t numeratorBegin = 0;
  size_t slashIndex = 0;
  size_t denominatorEnd = 0;  // one past the denominator's tokens
  int denominatorDigits = 0;  // "?" placeholders after the slash
  // The denominator written out in digits, as 16 in "# ?/16"; 0 when placeholders give only its
  // width.
  long long fixedDenominator = 0;
  int numeratorWidth = 0;
  // '0' pads a short numerator with zeros and '?' with spaces; a leading '#' stores 0, which pads
  // nothing.
  char numeratorPad = ' ';
  // Set when integer placeholders come before the numerator run; renderFraction then splits off
  // the whole part, so "# ?/?" writes 1.5 as "1 1/2".
  bool hasWhole = false;

  // Scientific codes.
  size_t exponentIndex = 0;

  // Dates and times.
  bool twelveHour = false;
  int fractionDigits = 0;
};

}  // namespace

class NumberFormat {
 public:
  explicit NumberFormat(std::string_view code);

  std::string code_;
  std::vector<Section> sections_;
  size_t sectionCount_ = 0;  // as written, past the four that are kept
  // False for an empty or overlong code; apply then returns every value's text as is.
  bool applicable_ = true;
};

namespace {

// `word` must be lower case, as only the text side is folded. Callers in tokenize pass the code
// cut at the section end, so a word cannot match across it.
bool equalsIgnoreCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of the UTF-8 character at `at` (an invalid byte counts as one).
size_t characterLength(std::string_view code, size_t at) {
  return utf8::decode(code.substr(at)).length;
}

// Splits a code at ";" outside quotes, escapes, brackets and the character after "_" or "*".
std::vector<std::pair<size_t, size_t>> splitSections(std::string_view code, size_t* total) {
  // Only the first four ranges are kept, but *total counts every section: "0;-0;;@;x" yields four
  // ranges and a total of 5. A quote or bracket without its closing character runs to the end of
  // the code.
  std::vector<std::pair<size_t, size_t>> sections;
  size_t start = 0;
  size_t i = 0;
  *total = 1;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      // A backslash, "_" or "*" takes the next whole UTF-8 character with it, so "\;" does not
      // split.
      i += 1 + (i + 1 < code.size() ? characterLength(code, i + 1) : 0);
    } else if (c == '[') {
      size_t close = code.find(']', i + 1);
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == ';') {
      if (sections.size() < kMaxSections) sections.emplace_back(start, i);
      ++*total;
      start = ++i;
    } else {
      ++i;
    }
  }
  // The text after the last ";" is a section even when empty: "0;" gives "0" and an empty second
  // section.
  if (sections.size() < kMaxSections) sections.emplace_back(start, code.size());
  return sections;
}

// True when [begin, end) has an "@" outside quotes, escapes, brackets and the character after "_"
// or "*"; such a section, like the fourth, is a text section.
bool containsAt(std::string_view code, size_t begin, size_t end) {
  size_t i = begin;
  while (i < end) {
    char c = code[i];
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      i = close == std::string_view::npos || close >= end ? end : close + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      i += 1 + (i + 1 < end ? characterLength(code, i + 1) : 0);
    } else if (c == '[') {
      size_t close = code.find(']', i + 1);
      i = close == std::string_view::npos || close >= end ? end : close + 1;
    } else if (c == '@') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

// The eight colour words in any case, or "Color" followed by at least one digit, such as
// "color12"; "Color" alone is not one.
bool isColorName(std::string_view name) {
  static constexpr std::string_view kColors[] = {"black",   "blue", "cyan",  "green",
                                                 "magenta", "red",  "white", "yellow"};
  for (std::string_view color : kColors) {
    if (name.size() == color.size() && equalsIgnoreCase(name, 0, color)) return true;
  }
  if (name.size() > 5 && equalsIgnoreCase(name, 0, "color")) {
    return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// A bracketed item: a colour (shows nothing), a condition, an elapsed-time token, a currency
// and language tag (its currency text shows) or anything else (shows nothing).
void readBracket(std::string_view code, size_t open, size_t close, Section& section,
                 bool textMode) {
  std::string_view inner = code.substr(open + 1, close - open - 1);
  if (inner.empty() || isColorName(inner)) return;
  char first = inner.front();
  // Comparison operators, two-character ones first: "[<=100]" gives kLessEqual 100 and "[=5]"
  // kEqual 5. Spaces around the operand are trimmed, and an operand that is no number leaves the
  // section without a condition.
  if (first == '<' || first == '>' || first == '=') {
    Comparison comparison = Comparison::kEqual;
    size_t length = 1;
    if (inner.substr(0, 2) == "<=") {
      comparison = Comparison::kLessEqual, length = 2;
    } else if (inner.substr(0, 2) == ">=") {
      comparison = Comparison::kGreaterEqual, length = 2;
    } else if (inner.substr(0, 2) == "<>") {
      comparison = Comparison::kNotEqual, length = 2;
    } else if (first == '<') {
      comparison = Comparison::kLess;
    } else if (first == '>') {
      comparison = Comparison::kGreater;
    }
    std::string_view operand = inner.substr(length);
    while (!operand.empty() && operand.front() == ' ') operand.remove_prefix(1);
    while (!operand.empty() && operand.back() == ' ') operand.remove_suffix(1);
    if (std::optional<double> value = parseNumber(operand)) {
      section.condition = Condition{comparison, *value};
    }
    return;
  }
  // A currency tag: the text after "$" up to the first "-" shows, so "[$EUR-407]" writes EUR,
  // "[$USD]" writes USD, and "[$-409]" writes nothing.
  if (first == '$') {
    size_t dash = inner.find('-');
    size_t length = (dash == std::string_view::npos ? inner.size() : dash) - 1;
    if (length > 0) {
      section.tokens.push_back({TokenKind::kLiteral, 0, 0, static_cast<uint32_t>(open + 2),
                                static_cast<uint32_t>(length)});
    }
    return;
  }
  // Text sections keep conditions and currency text but take no elapsed-time tokens.
  if (textMode) return;
  char letter = lower(first);
  // An elapsed-time token needs one letter repeated, in any case: "[h]", "[MM]" and "[sss]"
  // qualify, "[hm]" shows nothing; the letter count becomes the minimum width.
  if ((letter == 'h' || letter == 'm' || letter == 's') &&
      std::all_of(inner.begin(), inner.end(), [&](char c) { return lower(c) == letter; })) {
    TokenKind kind = letter == 'h'   ? TokenKind::kElapsedHour
                     : letter == 'm' ? TokenKind::kElapsedMinute
                                     : TokenKind::kElapsedSecond;
    section.tokens.push_back({kind, 0, static_cast<uint32_t>(inner.size()), 0, 0});
  }
}

uint32_t runLength(std::string_view code, size_t at, size_t end, char letter) {
  size_t i = at;
  while (i < end && lower(code[i]) == letter) ++i;
  return static_cast<uint32_t>(i - at);
}

void tokenize(std::string_view code, size_t begin, size_t end, bool textMode, Section& section) {
  std::vector<Token>& tokens = section.tokens;
  auto literal = [&](size_t offset, size_t length) {
    tokens.push_back(
        {TokenKind::kLiteral, 0, 0, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
  };
  size_t i = begin;
  while (i < end) {
    char c = code[i];
    char l = lower(c);
    // A quoted run becomes one literal without its quotes; an empty pair writes nothing, and a
    // quote left open runs to the section end.
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos || close > end) close = end;
      if (close > i + 1) literal(i + 1, close - i - 1);
      i = std::min(end, close + 1);
    } else if (c == '\\') {
      // A backslash makes the next UTF-8 character literal, clipped to the section; a trailing
      // backslash writes nothing.
      if (i + 1 < end) {
        size_t length = std::min(characterLength(code, i + 1), end - i - 1);
        literal(i + 1, length);
        i += 1 + length;
      } else {
        ++i;
      }
    } else if (c == '_' || c == '*') {
      // "_x" leaves an alignment token, which shows as one space only at a section's start or end;
      // a "*" fill and its character write nothing.
      if (c == '_' && i + 1 < end) tokens.push_back({TokenKind::kAlign, 0, 0, 0, 0});
      i += 1 + (i + 1 < end ? std::min(characterLength(code, i + 1), end - i - 1) : 0);
    } else if (c == '[') {
      size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos || close >= end) {
        i = end;  // an unclosed bracket hides the rest of its section
      } else {
        readBracket(code, i, close, section, textMode);
        i = close + 1;
      }
    } else if (c == '@') {
      tokens.push_back({TokenKind::kAt, 0, 0, 0, 0});
      ++i;
    } else if (textMode) {
      // In a text section "0" inserts the value as "@" does, and any other character not taken by
      // the cases above is literal.
      if (c == '0') {
        tokens.push_back({TokenKind::kAt, 0, 0, 0, 0});
        ++i;
      } else {
        size_t length = std::min(characterLength(code, i), end - i);
        literal(i, length);
        i += length;
      }
    } else if (c == '0' || c == '#' || c == '?') {
      tokens.push_back({TokenKind::kDigit, c, 0, 0, 0});
      ++i;
    } else if (c == '.') {
      tokens.push_back({TokenKind::kPoint, 0, 0, static_cast<uint32_t>(i), 1});
      ++i;
    } else if (c == ',') {
      tokens.push_back({TokenKind::kComma, 0, 0, static_cast<uint32_t>(i), 1});
      ++i;
    } else if (c == '%') {
      tokens.push_back({TokenKind::kPercent, 0, 0, 0, 0});
      ++i;
    } else if (c == '/') {
      tokens.push_back({TokenKind::kSlash, 0, 0, static_cast<uint32_t>(i), 1});
      ++i;
    } else if (l == 'g' && equalsIgnoreCase(code.substr(0, end), i, "general")) {
      // "General" in any letter case; comparing within code.substr(0, end) keeps the word inside
      // the section.
      tokens.push_back({TokenKind::kGeneral, 0, 0, 0, 0});
      i += 7;
    } else if (l == 'e' && i + 1 < end && (code[i + 1] == '+' || code[i + 1] == '-')) {
      // An "E" or "e" counts as an exponent mark only when a sign follows it; otherwise an "e"
      // falls to the date letters below.
      tokens.push_back({TokenKind::kExponent, code[i + 1], 0, static_cast<uint32_t>(i), 1});
      i += 2;
    } else if (l == 'a' && equalsIgnoreCase(code.substr(0, end), i, "am/pm")) {
      // "AM/PM" is tried before "A/P"; count is the number of bytes before the "/", so renderDate
      // can split the written text at it.
      tokens.push_back({TokenKind::kAmPm, 0, 2, static_cast<uint32_t>(i), 5});
      i += 5;
    } else if (l == 'a' && equalsIgnoreCase(code.substr(0, end), i, "a/p")) {
      tokens.push_back({TokenKind::kAmPm, 0, 1, static_cast<uint32_t>(i), 3});
      i += 3;
    } else if (code.substr(i, end - i).substr(0, 13) ==
               "\xE4\xB8\x8A\xE5\x8D\x88/"
               "\xE4\xB8\x8B\xE5\x8D\x88") {
      // A fixed 13-byte marker with "/" after its first six bytes is an AM/PM token too;
      // renderDate shows either the six bytes before the slash or the six after it.
      tokens.push_back({TokenKind::kAmPm, 0, 6, static_cast<uint32_t>(i), 13});
      i += 13;
    } else if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's' || l == 'e' || l == 'g' ||
               (l == 'a' && runLength(code, i, end, 'a') >= 3)) {
      // Date letters: runs of y, m, d, h and s, "e" as a four-digit year, "g" as an era for which
      // renderDate writes nothing, and runs of three or more "a" as a weekday, "aaa" abbreviated
      // and longer runs in full.
      uint32_t count = runLength(code, i, end, l);
      TokenKind kind = l == 'y'   ? TokenKind::kYear
                       : l == 'e' ? TokenKind::kYear
                       : l == 'm' ? TokenKind::kMonth
                       : l == 'd' ? TokenKind::kDay
                       : l == 'h' ? TokenKind::kHour
                       : l == 's' ? TokenKind::kSecond
                       : l == 'a' ? TokenKind::kWeekday
                                  : TokenKind::kEra;
      if (l == 'e') count = 4;
      if (l == 'a') kind = TokenKind::kWeekday, count = count == 3 ? 3 : 4;
      tokens.push_back({kind, c, count, static_cast<uint32_t>(i), count});
      // The position moves by the real run length, not by count, which was replaced for "e" and
      // "a" runs.
      i += runLength(code, i, end, l);
    } else {
      size_t length = std::min(characterLength(code, i), end - i);
      literal(i, length);
      i += length;
    }
  }
}

// kFractionSecond is absent, as it only arises inside classifyDate.
bool isDateToken(TokenKind kind) {
  switch (kind) {
    case TokenKind::kYear:
    case TokenKind::kMonth:
    case TokenKind::kMinute:
    case TokenKind::kDay:
    case TokenKind::kWeekday:
    case TokenKind::kHour:
    case TokenKind::kSecond:
    case TokenKind::kEra:
    case TokenKind::kAmPm:
    case TokenKind::kElapsedHour:
    case TokenKind::kElapsedMinute:
    case TokenKind::kElapsedSecond:
      return true;
    default:
      return false;
  }
}

// The tokens that decide whether an "m" is a minute: every date or time token but AM/PM.
bool isClockOrCalendarToken(TokenKind kind) {
  return isDateToken(kind) && kind != TokenKind::kAmPm && kind != TokenKind::kEra;
}

// A date-time section: "." and "0"s after seconds become fractional seconds; "m" tokens next to
// hours and seconds become minutes. Other number placeholders make the section inapplicable.
void classifyDate(Section& section) {
  std::vector<Token>& tokens = section.tokens;
  std::vector<Token> kept;
  kept.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // A "." right after seconds and followed by "0"s merges with them into one fraction token:
    // "ss.000" gives a kFractionSecond of 3 digits. A "." followed by anything else stays a point.
    bool afterSeconds = !kept.empty() && (kept.back().kind == TokenKind::kSecond ||
                                          kept.back().kind == TokenKind::kElapsedSecond);
    if (token.kind == TokenKind::kPoint && afterSeconds && i + 1 < tokens.size() &&
        tokens[i + 1].kind == TokenKind::kDigit && tokens[i + 1].ch == '0') {
      uint32_t digits = 0;
      while (i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::kDigit &&
             tokens[i + 1].ch == '0') {
        ++digits, ++i;
      }
      kept.push_back({TokenKind::kFractionSecond, 0, digits, 0, 0});
      section.fractionDigits = std::max(section.fractionDigits, static_cast<int>(digits));
      continue;
    }
    // Other number placeholders, "%", an exponent or "General" beside date letters, as in "yyyy
    // 0", leave the whole section unrendered.
    if (token.kind == TokenKind::kDigit || token.kind == TokenKind::kPercent ||
        token.kind == TokenKind::kExponent || token.kind == TokenKind::kGeneral) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    if (token.kind == TokenKind::kAmPm) section.twelveHour = true;
    kept.push_back(token);
  }
  // Second pass: an "m" or "mm" is a minute when the nearest clock or calendar token before it is
  // an hour, a second or an elapsed token, or, failing that, when the next such token after it is
  // a second. So "h:mm" and "mm:ss" show minutes, "yyyy-mm" and "mm/dd" show months, and "mmm" is
  // always a month.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].kind != TokenKind::kMonth || kept[i].count > 2) continue;
    bool minute = false;
    for (size_t j = i; j-- > 0;) {
      if (!isClockOrCalendarToken(kept[j].kind)) continue;
      TokenKind before = kept[j].kind;
      minute = before == TokenKind::kHour || before == TokenKind::kSecond ||
               before == TokenKind::kElapsedHour || before == TokenKind::kElapsedMinute ||
               before == TokenKind::kElapsedSecond;
      break;
    }
    if (!minute) {
      for (size_t j = i + 1; j < kept.size(); ++j) {
        if (!isClockOrCalendarToken(kept[j].kind)) continue;
        minute = kept[j].kind == TokenKind::kSecond || kept[j].kind == TokenKind::kElapsedSecond;
        break;
      }
    }
    if (minute) kept[i].kind = TokenKind::kMinute;
  }
  tokens = std::move(kept);
  section.kind = SectionKind::kDate;
}

// Reads the placeholder layout of a number, fraction or scientific section.
void classifyNumber(std::string_view code, Section& section) {
  std::vector<Token>& tokens = section.tokens;
  size_t slash = SIZE_MAX;
  size_t exponent = SIZE_MAX;
  // First scan: the count of "%" and the first point, exponent mark and slash; a slash counts only
  // right after a digit placeholder, and one after anything else just writes "/".
  for (size_t i = 0; i < tokens.size(); ++i) {
    TokenKind kind = tokens[i].kind;
    if (kind == TokenKind::kPercent) ++section.percentCount;
    if (kind == TokenKind::kPoint && section.pointIndex == SIZE_MAX) section.pointIndex = i;
    if (kind == TokenKind::kExponent && exponent == SIZE_MAX) exponent = i;
    if (kind == TokenKind::kSlash && slash == SIZE_MAX && i > 0 &&
        tokens[i - 1].kind == TokenKind::kDigit) {
      slash = i;
    }
  }
  // Tokens from the exponent mark on belong to the exponent and are left out of the integer and
  // decimal slots.
  size_t numberEnd = std::min(exponent, tokens.size());

  if (exponent != SIZE_MAX) {
    size_t exponentDigits = 0;
    for (size_t i = exponent + 1; i < tokens.size(); ++i) {
      if (tokens[i].kind == TokenKind::kDigit) ++exponentDigits;
    }
    // Only the mantissa-with-point, two-digit-exponent shape ("0.00E+00") is applied.
    if (section.pointIndex > exponent || exponentDigits != 2 || slash != SIZE_MAX) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    section.kind = SectionKind::kScientific;
    section.exponentIndex = exponent;
  }

  if (slash != SIZE_MAX && exponent == SIZE_MAX) {
    if (section.pointIndex != SIZE_MAX) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    size_t begin = slash;
    while (begin > 0 && tokens[begin - 1].kind == TokenKind::kDigit) --begin;
    section.numeratorBegin = begin;
    section.numeratorWidth = static_cast<int>(slash - begin);
    section.numeratorPad = tokens[begin].ch == '0' ? '0' : tokens[begin].ch == '?' ? ' ' : 0;
    size_t i = slash + 1;
    // A first digit 1-9 after the slash starts a fixed denominator. Digits 1-9 arrive as one-byte
    // literals and "0" as a placeholder, so "?/10" reads a literal 1 and a placeholder 0 for 10;
    // reading stops once the value reaches 10^12.
    if (i < tokens.size() && tokens[i].kind == TokenKind::kLiteral && tokens[i].length == 1 &&
        code[tokens[i].offset] >= '1' && code[tokens[i].offset] <= '9') {
      long long denominator = 0;
      while (i < tokens.size() && denominator < 1000000000000LL &&
             ((tokens[i].kind == TokenKind::kLiteral && tokens[i].length == 1 &&
               code[tokens[i].offset] >= '0' && code[tokens[i].offset] <= '9') ||
              (tokens[i].kind == TokenKind::kDigit && tokens[i].ch == '0'))) {
        char digit = tokens[i].kind == TokenKind::kDigit ? '0' : code[tokens[i].offset];
        denominator = denominator * 10 + (digit - '0');
        ++i;
      }
      section.fixedDenominator = denominator;
      if (i < tokens.size() && tokens[i].kind == TokenKind::kLiteral && tokens[i].length == 1 &&
          code[tokens[i].offset] >= '0' && code[tokens[i].offset] <= '9') {
        section.kind = SectionKind::kUnchanged;  // a denominator of more than 13 digits
        return;
      }
    } else {
      while (i < tokens.size() && tokens[i].kind == TokenKind::kDigit) ++i;
      section.denominatorDigits = static_cast<int>(i - slash - 1);
      if (section.denominatorDigits == 0 || section.denominatorDigits > kMaxDenominatorDigits) {
        section.kind = SectionKind::kUnchanged;
        return;
      }
    }
    // renderFraction writes the numerator, slash and denominator in one step and then skips the
    // tokens up to here.
    section.denominatorEnd = i;
    for (size_t j = 0; j < begin; ++j) {
      if (tokens[j].kind == TokenKind::kDigit) {
        section.hasWhole = true;
        section.integerSlots.push_back(tokens[j].ch);
      }
    }
    section.kind = SectionKind::kFraction;
    return;
  }

  // Integer placeholders, grouping commas and scaling commas, then decimal placeholders.
  size_t integerEnd = std::min(section.pointIndex, numberEnd);
  size_t lastIntegerDigit = SIZE_MAX;
  for (size_t i = 0; i < integerEnd; ++i) {
    if (tokens[i].kind == TokenKind::kDigit) {
      section.integerSlots.push_back(tokens[i].ch);
      lastIntegerDigit = i;
    }
  }
  // A comma with no placeholder before it is plain text, one before the last integer placeholder
  // turns on grouping, and one after it scales: "#,##0" groups thousands, "0," divides by 1000 and
  // ",0" writes a comma. Grouping and scaling commas get length 0 so they write nothing
  // themselves.
  for (size_t i = 0; i < integerEnd; ++i) {
    if (tokens[i].kind != TokenKind::kComma) continue;
    bool digitBefore = !section.integerSlots.empty() && i > 0 &&
                       std::any_of(tokens.begin(), tokens.begin() + static_cast<long>(i),
                                   [](const Token& t) { return t.kind == TokenKind::kDigit; });
    if (!digitBefore) {
      tokens[i].kind = TokenKind::kLiteral;
    } else if (lastIntegerDigit != SIZE_MAX && i < lastIntegerDigit) {
      section.grouping = true;
      tokens[i].length = 0;
    } else {
      ++section.scaleCommas;
      tokens[i].length = 0;
    }
  }
  size_t lastDigit = lastIntegerDigit;
  for (size_t i = integerEnd; i < numberEnd; ++i) {
    if (tokens[i].kind == TokenKind::kDigit && section.pointIndex != SIZE_MAX &&
        i > section.pointIndex) {
      section.decimalSlots.push_back(tokens[i].ch);
      lastDigit = i;
    }
  }
  for (size_t i = integerEnd; i < numberEnd; ++i) {
    if (tokens[i].kind != TokenKind::kComma) continue;
    // Commas at the end of the number scale it as well ("0.0,," shows millions).
    if (lastDigit != SIZE_MAX && i > lastDigit) ++section.scaleCommas;
    tokens[i].length = 0;
  }
  if (section.kind != SectionKind::kScientific) section.kind = SectionKind::kNumber;
}

Section parseSection(std::string_view code, size_t begin, size_t end, bool textMode) {
  Section section;
  tokenize(code, begin, end, textMode, section);
  std::vector<Token>& tokens = section.tokens;
  if (!tokens.empty() && tokens.front().kind == TokenKind::kAlign) section.alignStart = true;
  if (!tokens.empty() && tokens.back().kind == TokenKind::kAlign) section.alignEnd = true;
  if (textMode) {
    section.kind = SectionKind::kText;
    return section;
  }
  bool hasGeneral = false;
  bool hasDate = false;
  for (const Token& token : tokens) {
    hasGeneral |= token.kind == TokenKind::kGeneral;
    hasDate |= isDateToken(token.kind);
  }
  // Date letters win over "General", which wins over the number shapes, so "General" beside a date
  // letter leaves the section unrendered through classifyDate.
  if (hasDate) {
    classifyDate(section);
  } else if (hasGeneral) {
    section.kind = SectionKind::kGeneral;
  } else {
    classifyNumber(code, section);
  }
  return section;
}

}  // namespace

NumberFormat::NumberFormat(std::string_view code) {
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t' || code.front() == '\n' ||
                           code.front() == '\r')) {
    code.remove_prefix(1);
  }
  while (!code.empty() && (code.back() == ' ' || code.back() == '\t' || code.back() == '\n' ||
                           code.back() == '\r')) {
    code.remove_suffix(1);
  }
  // An empty code after trimming, or one over kMaxFormatCodeBytes, leaves the format not
  // applicable and without sections.
  if (code.empty() || code.size() > kMaxFormatCodeBytes) {
    applicable_ = false;
    return;
  }
  // Tokens store offsets into code_, so sections are split and tokenized from this trimmed copy
  // rather than from the caller's text.
  code_.assign(code);
  for (auto [begin, end] : splitSections(code_, &sectionCount_)) {
    // The fourth section is text by position; any other section becomes text when it holds an "@".
    bool text = sections_.size() == 3 || containsAt(code_, begin, end);
    sections_.push_back(parseSection(code_, begin, end, text));
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Rendering.

// The digits of |value| * 10^shift rounded half away from zero to `decimals` places, from the
// value's 15 significant digits: the integer digits (empty for zero) and exactly `decimals`
// fraction digits.
void roundedDigits(Decimal d, int shift, int decimals, std::string& integer,
                   std::string& fraction) {
  integer.clear();
  fraction.clear();
  if (d.count > 0) d.point += shift;
  // keep is how many leading digits survive. For 123.45 with one decimal keep is 4, and the
  // dropped 5 rounds 1234 up to 1235, giving "123" and "5"; for 0.006 with two decimals keep is 0,
  // every digit goes and the carry makes "1" at point -1, giving "" and "01".
  long long keep = static_cast<long long>(d.point) + decimals;
  bool roundUp = false;
  if (d.count > 0 && keep < d.count) {
    // A negative keep means every digit lies below the last shown place, so the value rounds to
    // zero without a carry.
    roundUp = keep >= 0 && d.digits[keep] >= '5';
    d.count = keep > 0 ? static_cast<int>(keep) : 0;
    if (roundUp) {
      int i = d.count - 1;
      while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
      if (i >= 0) {
        ++d.digits[i];
      } else {
        // All nines (or nothing kept): the carry becomes a new leading digit.
        std::memmove(d.digits + 1, d.digits, static_cast<size_t>(d.count));
        d.digits[0] = '1';
        ++d.count;
        ++d.point;
      }
    }
  }
  // Integer places past the kept digits are zeros, as for 1200 with digits 12; a value that
  // rounded to nothing has no integer digits.
  for (int i = 0; i < d.point; ++i) integer += i < d.count ? d.digits[i] : '0';
  if (d.count == 0) integer.clear();
  for (int j = 0; j < decimals; ++j) {
    long long index = static_cast<long long>(d.point) + j;
    fraction += index >= 0 && index < d.count ? d.digits[index] : '0';
  }
}

// Lays integer digits out over the integer placeholders, right to left: a missing digit shows
// as "0" for "0", a space for "?" and nothing for "#"; digits beyond the placeholders go with
// the leftmost one.
class IntegerLayout {
 public:
  // Holds references to the slots and digits, which must outlive the layout; renderNumber and
  // renderFraction keep both as locals across its use.
  IntegerLayout(const std::vector<char>& slots, const std::string& digits, bool grouping)
      : slots_(slots), digits_(digits), grouping_(grouping) {}

  // Called once per integer placeholder, left to right. The first call also writes the digits that
  // have no placeholder: "#,##0" with 1234567 writes "1,234," at the first call and 5, 6 and 7 at
  // the next three. Zero has no digits, so "#" shows nothing and "0" shows 0.
  void appendSlot(std::string& out) {
    if (next_ >= slots_.size()) return;
    size_t slotCount = slots_.size();
    size_t fromRight = slotCount - 1 - next_;
    size_t length = digits_.size();
    if (next_ == 0 && length > slotCount) {
      for (size_t j = 0; j < length - slotCount; ++j) appendDigit(out, digits_[j], length - 1 - j);
    }
    if (fromRight < length) {
      appendDigit(out, digits_[length - 1 - fromRight], fromRight);
    } else if (slots_[next_] == '0') {
      appendDigit(out, '0', fromRight);
    } else if (slots_[next_] == '?') {
      out += ' ';
    }
    ++next_;
  }

 private:
  void appendDigit(std::string& out, char digit, size_t position) {
    out += digit;
    // Grouping puts a comma after each digit whose place, counted from 0 at the right, is a
    // positive multiple of 3.
    if (grouping_ && position > 0 && position % 3 == 0) out += ',';
  }

  const std::vector<char>& slots_;
  const std::string& digits_;
  bool grouping_;
  size_t next_ = 0;
};

// Writes the token's slice of code_; a comma whose length was set to 0 writes nothing.
void appendLiteral(std::string& out, const NumberFormat& format, const Token& token) {
  out.append(format.code_, token.offset, token.length);
}

void renderNumber(const NumberFormat& format, const Section& section, const Decimal& value,
                  std::string& out) {
  int decimals = static_cast<int>(section.decimalSlots.size());
  std::string integer;
  std::string fraction;
  // Each "%" multiplies by 100 and each scaling comma divides by 1000 through the decimal shift:
  // 0.125 with "0.0%" gives 12.5, and 1234567 with "0.0,," gives 1.2.
  roundedDigits(value, 2 * section.percentCount - 3 * section.scaleCommas, decimals, integer,
                fraction);
  // Trailing zeros beyond the last "0" placeholder are dropped ("#") or blanked ("?").
  size_t shown = fraction.size();
  while (shown > 0 && fraction[shown - 1] == '0' && section.decimalSlots[shown - 1] != '0') --shown;

  IntegerLayout layout(section.integerSlots, integer, section.grouping);
  size_t decimal = 0;
  // Without integer placeholders the integer digits go at the point, so ".00" writes 12.345 as
  // "12.35" and 0.5 as ".50"; a section with no placeholders at all shows only its literals, such
  // as a quoted word.
  bool integerPlaced = !section.integerSlots.empty();
  for (size_t i = 0; i < section.tokens.size(); ++i) {
    const Token& token = section.tokens[i];
    bool afterPoint = section.pointIndex != SIZE_MAX && i > section.pointIndex;
    switch (token.kind) {
      case TokenKind::kDigit:
        if (!afterPoint) {
          layout.appendSlot(out);
        } else if (decimal < shown) {
          out += fraction[decimal++];
        } else if (section.decimalSlots[decimal++] == '?') {
          out += ' ';
        }
        break;
      case TokenKind::kPoint:
        // Only the first point is the decimal point, and "0." with no decimal places writes no
        // point at all; a later "." is plain text.
        if (i == section.pointIndex) {
          if (!integerPlaced) out += integer;
          integerPlaced = true;
          if (decimals > 0) out += '.';
        } else {
          out += '.';
        }
        break;
      case TokenKind::kPercent:
        out += '%';
        break;
      case TokenKind::kSlash:
        out += '/';
        break;
      case TokenKind::kLiteral:
      case TokenKind::kComma:
        appendLiteral(out, format, token);
        break;
      default:
        break;
    }
  }
}

void renderScientific(const NumberFormat& format, const Section& section, const Decimal& d,
                      std::string& out) {
  int decimals = static_cast<int>(section.decimalSlots.size());
  // The exponent puts one digit before the point: 12345 with "0.00E+00" has exponent 4 and writes
  // "1.23E+04"; zero keeps exponent 0 and writes "0.00E+00".
  int exponent = d.count == 0 ? 0 : d.point - 1;
  std::string integer;
  std::string fraction;
  roundedDigits(d, -exponent, decimals, integer, fraction);
  if (integer.size() > 1) {  // 9.999 rounded up to 10.00: one more in the exponent
    ++exponent;
    roundedDigits(d, -exponent, decimals, integer, fraction);
  }
  if (integer.empty()) integer = "0";
  bool mantissaPlaced = false;
  for (size_t i = 0; i < section.tokens.size(); ++i) {
    const Token& token = section.tokens[i];
    // The exponent letter is written as in the code, then the exponent with at least two digits,
    // signed always for "E+" and only when negative for "E-"; its placeholders are not read again,
    // only the literals and "%" after it.
    if (i == section.exponentIndex) {
      out += format.code_[token.offset];
      appendExponent(out, exponent, token.ch == '+');
      break;
    }
    switch (token.kind) {
      case TokenKind::kDigit:
        // The one mantissa digit is written at the first integer placeholder, or at the point when
        // none comes before it.
        if (!mantissaPlaced && i < section.pointIndex) out += integer;
        mantissaPlaced |= i < section.pointIndex;
        break;
      case TokenKind::kPoint:
        if (i == section.pointIndex) {
          if (!mantissaPlaced) out += integer;
          mantissaPlaced = true;
          if (decimals > 0) out += '.';
          out += fraction;
        }
        break;
      case TokenKind::kPercent:
        out += '%';
        break;
      case TokenKind::kLiteral:
      case TokenKind::kComma:
        appendLiteral(out, format, token);
        break;
      default:
        break;
    }
  }
  for (size_t i = section.exponentIndex + 1; i < section.tokens.size(); ++i) {
    const Token& token = section.tokens[i];
    if (token.kind == TokenKind::kLiteral) appendLiteral(out, format, token);
    if (token.kind == TokenKind::kPercent) out += '%';
  }
}

// The last continued-fraction convergent of x (0 <= x) whose denominator stays below `limit`.
std::pair<long long, long long> convergent(double x, long long limit) {
  long long h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  for (int step = 0; step < 64; ++step) {
    double whole = std::floor(x);
    if (whole > 9e15) break;
    long long a = static_cast<long long>(whole);
    // These checks stop before a next convergent would reach `limit` or overflow, keeping the last
    // one that fits: for 0.75 the convergents are 0/1, 1/1 and 3/4, after which the remainder
    // vanishes.
    if (k1 != 0 && a > (limit - k0) / k1) break;
    if (h1 != 0 && a > (LLONG_MAX - h0) / h1) break;
    long long h = a * h1 + h0;
    long long k = a * k1 + k0;
    if (k >= limit) break;
    h0 = h1, h1 = h, k0 = k1, k1 = k;
    double rest = x - whole;
    if (rest <= 1e-12) break;
    x = 1 / rest;
  }
  // k1 stays 0 only when the first step already stopped on a value too large; 0/1 is then
  // returned.
  if (k1 == 0) return {0, 1};
  return {h1, k1};
}

bool renderFraction(const NumberFormat& format, const Section& section, double value,
                    std::string& out) {
  if (value >= 9e15) return false;  // no fraction left to show
  // Without whole-part placeholders the whole value goes into the fraction, so "?/?" writes 1.5 as
  // "3/2".
  double whole = section.hasWhole ? std::floor(value) : 0;
  double part = value - whole;
  long long numerator = 0;
  long long denominator = 1;
  // A fixed denominator takes the nearest numerator without reducing: "# ?/8" writes 2.3 as "2
  // 2/8", as 0.3 times 8 rounds to 2.
  if (section.fixedDenominator > 0) {
    denominator = section.fixedDenominator;
    double scaled = std::floor(part * static_cast<double>(denominator) + 0.5);
    if (scaled > 9e15) return false;
    numerator = static_cast<long long>(scaled);
  } else {
    long long limit = 1;
    for (int i = 0; i < section.denominatorDigits; ++i) limit *= 10;
    std::tie(numerator, denominator) = convergent(part, limit);
  }
  // A fraction that rounds to a whole carries into the whole part.
  if (section.hasWhole && numerator >= denominator) {
    whole += static_cast<double>(numerator / denominator);
    numerator %= denominator;
  }
  // So 2.99 with "# ?/8" rounds to 8/8, carries to 3 and writes "3" followed by spaces where the
  // fraction would stand; "?/?" writes zero as "0/1".
  bool blank = section.hasWhole && numerator == 0;

  std::string integer;
  std::string unused;
  roundedDigits(decompose(whole, 15), 0, 0, integer, unused);
  // Zero with nothing to show anywhere still shows its digit.
  if (integer.empty() && blank) integer = "0";
  // 0.5 with "# ?/?" has an empty whole part, so "#" writes nothing and the text is " 1/2".
  IntegerLayout layout(section.integerSlots, integer, false);

  int denominatorWidth = section.fixedDenominator > 0
                             ? static_cast<int>(std::to_string(section.fixedDenominator).size())
                             : section.denominatorDigits;
  std::string numeratorText = std::to_string(numerator);
  std::string denominatorText = std::to_string(denominator);
  for (size_t i = 0; i < section.tokens.size(); ++i) {
    const Token& token = section.tokens[i];
    if (i == section.numeratorBegin) {
      if (blank) {
        out.append(static_cast<size_t>(section.numeratorWidth + 1 + denominatorWidth), ' ');
      } else {
        // A short numerator is padded on the left with zeros or spaces by its first placeholder; a
        // "#" there pads nothing.
        int pad = section.numeratorWidth - static_cast<int>(numeratorText.size());
        if (pad > 0 && section.numeratorPad != 0) {
          out.append(static_cast<size_t>(pad), section.numeratorPad);
        }
        out += numeratorText;
        out += '/';
        out += denominatorText;
        int trail = denominatorWidth - static_cast<int>(denominatorText.size());
        if (trail > 0 && section.fixedDenominator == 0) {
          out.append(static_cast<size_t>(trail), ' ');
        }
      }
      i = section.denominatorEnd - 1;
      continue;
    }
    switch (token.kind) {
      case TokenKind::kDigit:
        layout.appendSlot(out);
        break;
      case TokenKind::kPercent:
        out += '%';
        break;
      case TokenKind::kSlash:
        out += '/';
        break;
      case TokenKind::kLiteral:
      case TokenKind::kComma:
        appendLiteral(out, format, token);
        break;
      default:
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Dates and times.

struct CivilDate {
  int year;
  int month;
  int day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civilFromDays(long long days) {
  // Serials are bounded (below kMaxDateSerial), so 32-bit arithmetic suffices and is faster.
  int z = static_cast<int>(days) + 719468;
  // mp counts months from March, so mp 10 and 11 are January and February, which the last line
  // moves into the next year. Traced for days = 0: z is 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, giving 1970-01-01.
  int era = (z >= 0 ? z : z - 146096) / 146097;
  int doe = z - era * 146097;
  int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int y = yoe + era * 400;
  int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int mp = (5 * doy + 2) / 153;
  int d = doy - (153 * mp + 2) / 5 + 1;
  int m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Day offsets of 1899-12-30 and 1904-01-01 from 1970-01-01: 1900-system serials above 60 count
// from the first, so 61 is 1900-03-01, and 1904-system serials count from the second.
constexpr long long kDays1970To18991230 = -25569;
constexpr long long kDays1970To19040101 = -24107;

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// width is the minimum number of digits, padded with zeros: 5 with width 2 writes "05", 2024 with
// width 1 writes "2024", and 5 hours under "[hhh]" write "005"; values 0-99 with width up to 2
// skip to_chars.
void appendNumber(std::string& out, long long value, uint32_t width) {
  if (value >= 0 && value < 100 && width <= 2) {
    if (value >= 10 || width == 2) out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
    return;
  }
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  size_t length = static_cast<size_t>(end - buffer);
  if (width > length) out.append(std::min<size_t>(width - length, 32), '0');
  out.append(buffer, length);
}

bool renderDate(const NumberFormat& format, const Section& section, double value, bool date1904,
                std::string& out) {
  // Negative serials and those from kMaxDateSerial on are no date, so the caller shows the
  // number's text.
  if (value < 0 || value >= kMaxDateSerial) return false;
  long long days = static_cast<long long>(std::floor(value));
  double dayFraction = value - static_cast<double>(days);
  long long micros = 0;
  // Past serial 61 the time of day goes to whole seconds, a fraction over half a second rounding
  // up; up to 61 it is rounded to the microsecond.
  if (days > 61) {
    double seconds = dayFraction * 86400;
    double wholeSeconds = std::floor(seconds);
    if (seconds - wholeSeconds > 0.5) wholeSeconds += 1;
    micros = static_cast<long long>(wholeSeconds) * kMicrosPerSecond;
  } else {
    micros = std::llround(dayFraction * static_cast<double>(kMicrosPerDay));
  }
  // Without fractional-second tokens the time rounds to the nearest second, and a time that
  // reaches 24:00:00 carries into the next day, so 23:59:59.6 shows as 00:00:00 of the following
  // date.
  if (section.fractionDigits == 0) {
    micros = (micros + kMicrosPerSecond / 2) / kMicrosPerSecond * kMicrosPerSecond;
  }
  days += micros / kMicrosPerDay;
  micros %= kMicrosPerDay;
  // The elapsed tokens count from serial 0, so "[h]" shows 1.5 as 36.
  long long totalMicros = days * kMicrosPerDay + micros;

  // Serial 0 in the 1900 system keeps this default, shown as day 0 of January 1900.
  CivilDate date{1900, 1, 0};
  int weekday = 0;
  if (date1904) {
    date = civilFromDays(kDays1970To19040101 + days);
    weekday = static_cast<int>((days + 5) % 7);  // 1904-01-01 was a Friday
  } else {
    // The 1900 system counts the non-existent 29 February 1900 as serial 60.
    if (days == 60) {
      date = {1900, 2, 29};
    } else if (days > 60) {
      date = civilFromDays(kDays1970To18991230 + days);
    } else if (days > 0) {
      // Below 60 the extra day is added back, so serial 1 is 1900-01-01.
      date = civilFromDays(kDays1970To18991230 + days + 1);
    }
    // Index 0 is Sunday in kDayNames; serial 1 gives (1 + 6) % 7 = 0.
    weekday = static_cast<int>((days + 6) % 7);
  }
  long long secondOfDay = micros / kMicrosPerSecond;
  int hour = static_cast<int>(secondOfDay / 3600);
  int minute = static_cast<int>(secondOfDay / 60 % 60);
  int second = static_cast<int>(secondOfDay % 60);

  for (const Token& token : section.tokens) {
    switch (token.kind) {
      case TokenKind::kYear:
        // Up to two letters write a two-digit year, more letters the full year; an "e" run was
        // made four letters.
        if (token.count <= 2) {
          appendNumber(out, date.year % 100, 2);
        } else {
          appendNumber(out, date.year, 1);
        }
        break;
      case TokenKind::kMonth:
        // "m" and "mm" write the number, "mmm" the first three letters, "mmmmm" the first letter,
        // and "mmmm" or six or more letters the full name.
        if (token.count <= 2) {
          appendNumber(out, date.month, token.count);
        } else if (token.count == 3) {
          out.append(kMonthNames[date.month - 1], 3);
        } else if (token.count == 5) {
          out += kMonthNames[date.month - 1][0];
        } else {
          out += kMonthNames[date.month - 1];
        }
        break;
      case TokenKind::kMinute:
        appendNumber(out, minute, token.count);
        break;
      case TokenKind::kDay:
        // "d" and "dd" write the day of the month, "ddd" the first three letters of the weekday,
        // and longer runs its full name.
        if (token.count <= 2) {
          appendNumber(out, date.day, token.count);
        } else if (token.count == 3) {
          out.append(kDayNames[weekday], 3);
        } else {
          out += kDayNames[weekday];
        }
        break;
      case TokenKind::kWeekday:
        if (token.count == 3) {
          out.append(kDayNames[weekday], 3);
        } else {
          out += kDayNames[weekday];
        }
        break;
      case TokenKind::kHour: {
        int shown = hour;
        // On a twelve-hour clock hour 0 shows as 12 and hour 13 as 1.
        if (section.twelveHour) shown = hour % 12 == 0 ? 12 : hour % 12;
        appendNumber(out, shown, std::min<uint32_t>(token.count, 2));
        break;
      }
      case TokenKind::kSecond:
        appendNumber(out, second, std::min<uint32_t>(token.count, 2));
        break;
      case TokenKind::kAmPm: {
        std::string_view text(format.code_.data() + token.offset, token.length);
        // The marker's own text is split at its "/": "AM/PM" writes the part before it until noon
        // and the part after it from then on, in the letter case written, so "a/p" gives "a" or
        // "p".
        out += hour < 12 ? text.substr(0, token.count) : text.substr(token.count + 1);
        break;
      }
      case TokenKind::kElapsedHour:
        // Elapsed units are not wrapped: 50 hours show as 50 under "[h]".
        appendNumber(out, totalMicros / (3600 * kMicrosPerSecond), token.count);
        break;
      case TokenKind::kElapsedMinute:
        appendNumber(out, totalMicros / (60 * kMicrosPerSecond), token.count);
        break;
      case TokenKind::kElapsedSecond:
        appendNumber(out, totalMicros / kMicrosPerSecond, token.count);
        break;
      case TokenKind::kFractionSecond: {
        out += '.';
        // The six microsecond digits, truncated to the token's count; places past the sixth write
        // "0".
        long long sub = micros % kMicrosPerSecond;
        char digits[7];
        for (int i = 5; i >= 0; --i) digits[i] = static_cast<char>('0' + sub % 10), sub /= 10;
        for (uint32_t i = 0; i < token.count; ++i) out += i < 6 ? digits[i] : '0';
        break;
      }
      case TokenKind::kPoint:
        out += '.';
        break;
      case TokenKind::kComma:
        out += ',';
        break;
      case TokenKind::kSlash:
        out += '/';
        break;
      case TokenKind::kLiteral:
        appendLiteral(out, format, token);
        break;
      default:
        break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sections.

void renderText(const NumberFormat& format, const Section& section, std::string_view value,
                std::string& out) {
  for (const Token& token : section.tokens) {
    if (token.kind == TokenKind::kAt) {
      out += value;
    } else if (token.kind == TokenKind::kLiteral) {
      appendLiteral(out, format, token);
    }
  }
}

// The first text section, which is the fourth one or an earlier one holding "@".
const Section* textSection(const NumberFormat& format) {
  for (const Section& section : format.sections_) {
    if (section.kind == SectionKind::kText) return &section;
  }
  return nullptr;
}

// The section for a number and whether the value's sign shows as a leading "-".
const Section* numberSection(const NumberFormat& format, double value, bool* showSign) {
  const std::vector<Section>& sections = format.sections_;
  size_t count = sections.size();
  *showSign = false;
  // A text section never renders a number: one skipped by sign falls back to the next rule, while
  // a chosen one that is text, or a text first section, gives nullptr and the number's text.
  auto usable = [&](size_t i) { return i < count && sections[i].kind != SectionKind::kText; };
  bool conditional =
      sections[0].condition.has_value() || (count > 1 && sections[1].condition.has_value());
  // With a condition in either of the first two sections, each is tried in order; a section
  // without one matches a value of at least 0 when first and anything when second, and values
  // matching neither go to the third section with their "-". With "[<1000]0;0.0,\"K\"", 500 takes
  // the first section and 5000 the second.
  if (conditional) {
    for (size_t i = 0; i < std::min<size_t>(count, 2); ++i) {
      const std::optional<Condition>& condition = sections[i].condition;
      bool chosen = condition ? condition->matches(value) : (i == 1 || value >= 0);
      if (!chosen) continue;
      if (!usable(i)) return nullptr;
      *showSign = value < 0 && i != 1;
      return &sections[i];
    }
    if (!usable(2)) return nullptr;
    *showSign = value < 0;
    return &sections[2];
  }
  // Without conditions a negative value takes the second section with no "-" added, so "0;(0)"
  // writes -5 as "(5)"; zero takes the third when there is one, and anything else the first, with
  // "-" before a negative.
  if (value < 0 && usable(1)) return &sections[1];
  if (value == 0 && count >= 3 && usable(2)) return &sections[2];
  if (!usable(0)) return nullptr;
  *showSign = value < 0;
  return &sections[0];
}

// Renders a section's body for |value|; false when the section cannot show it.
bool renderSection(const NumberFormat& format, const Section& section, double value,
                   const std::optional<Decimal>& digits, bool showSign, bool date1904,
                   std::string& out) {
  // The sign goes before the body for every kind but dates, which decline a signed value below.
  if (showSign && section.kind != SectionKind::kDate) out += '-';
  double magnitude = std::fabs(value);
  switch (section.kind) {
    case SectionKind::kGeneral:
      for (const Token& token : section.tokens) {
        if (token.kind == TokenKind::kGeneral) {
          // The stored digits, kept only for plain text, are also the shortest digits, so they can
          // stand in for decompose(magnitude, 0).
          appendGeneralDisplay(out, magnitude, digits ? *digits : decompose(magnitude, 0),
                               showSign);
        } else if (token.kind == TokenKind::kLiteral || token.kind == TokenKind::kComma) {
          appendLiteral(out, format, token);
        } else if (token.kind == TokenKind::kPoint) {
          out += '.';
        } else if (token.kind == TokenKind::kSlash) {
          out += '/';
        } else if (token.kind == TokenKind::kPercent) {
          out += '%';
        }
      }
      return true;
    case SectionKind::kNumber:
      // Numbers and scientific codes round from 15 significant digits.
      renderNumber(format, section, digits ? *digits : decompose(magnitude, 15), out);
      return true;
    case SectionKind::kScientific:
      renderScientific(format, section, digits ? *digits : decompose(magnitude, 15), out);
      return true;
    case SectionKind::kFraction:
      return renderFraction(format, section, magnitude, out);
    case SectionKind::kDate:
      if (showSign) return false;  // a negative value is no date
      return renderDate(format, section, value, date1904, out);
    case SectionKind::kText:
    // Returning false makes apply show the value's text instead.
    case SectionKind::kUnchanged:
      return false;
  }
  return false;
}

std::string apply(const NumberFormat& format, const Normalized& normalized, ValueKind kind,
                  bool date1904) {
  if (!format.applicable_ || format.sections_.empty()) return std::string(normalized.text);
  std::string out;
  // Text cells, and numeric cells whose text is no number, use the text section, or show as they
  // are when there is none.
  if (kind != ValueKind::kNumber || !normalized.value) {
    const Section* section = textSection(format);
    if (section == nullptr) return std::string(normalized.text);
    size_t ats = 0;
    for (const Token& token : section->tokens) ats += token.kind == TokenKind::kAt;
    // A single "@" never exceeds the value's own size; with more, a 600000-byte value under two
    // "@" would make 1.2 MB, so it shows unformatted instead.
    if (ats > 1 && normalized.text.size() * ats > kMaxTextSectionBytes) {
      return std::string(normalized.text);
    }
    // An alignment mark at either end of the section adds one space there, as "0_)" does at its
    // end.
    if (section->alignStart) out += ' ';
    renderText(format, *section, normalized.text, out);
    if (section->alignEnd) out += ' ';
    return out;
  }
  double value = *normalized.value;
  bool showSign = false;
  const Section* section = numberSection(format, value, &showSign);
  if (section == nullptr) return std::string(normalized.text);
  if (section->alignStart) out += ' ';
  // A renderer that declines may have written part of `out`, such as a "-"; that text is dropped
  // and the normalised text returned.
  if (!renderSection(format, *section, value, normalized.digits, showSign, date1904, out)) {
    return std::string(normalized.text);
  }
  if (section->alignEnd) out += ' ';
  return out;
}

}  // namespace

// Normalises without reading the double when the text is already plain: "1e3" becomes "1000", and
// text that is no number comes back as it is.
std::string normalizeNumber(std::string_view text) {
  Normalized normalized;
  normalize(text, false, normalized);
  return std::string(normalized.text);
}

std::string generalForm(double value, int digits) {
  // Non-finite values get fixed names; -0 is written as 0.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-Inf" : "+Inf";
  std::string out;
  appendGeneral(out, value == 0 ? 0 : value, digits);
  return out;
}

// The parsed format can be shared and reused for every cell with the same code, while
// formatWithCode parses again on each call.
std::shared_ptr<const NumberFormat> parseNumberFormat(std::string_view code) {
  return std::make_shared<const NumberFormat>(code);
}

std::string formatWithParsed(std::string_view value, ValueKind kind, const NumberFormat& format,
                             bool date1904) {
  Normalized normalized;
  // Only numeric values are normalised and read as numbers; other kinds keep their text and get no
  // value, so apply renders them through the text section.
  if (kind == ValueKind::kNumber) {
    normalize(value, true, normalized);
  } else {
    normalized.text = value;
  }
  return apply(format, normalized, kind, date1904);
}

std::string formatWithCode(std::string_view value, ValueKind kind, std::string_view code,
                           bool date1904) {
  NumberFormat format(code);
  return formatWithParsed(value, kind, format, date1904);
}

std::string formatCellValue(std::string_view value, ValueKind kind, long long styleIndex,
                            const Styles& styles, bool date1904) {
  const NumberFormat* format = styles.numberFormatForStyle(styleIndex);
  // Without a format for the style, a number shows in its normalised form and any other value as
  // it is.
  if (format == nullptr) {
    return kind == ValueKind::kNumber ? normalizeNumber(value) : std::string(value);
  }
  return formatWithParsed(value, kind, *format, date1904);
}

}  // namespace tabulon::workbook
