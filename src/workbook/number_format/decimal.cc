#include "workbook/number_format/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/decimal_to_double.h"

namespace tabulon::workbook::number_format {
namespace {

// The length of the plain form with its point removed (sign and leading zero included).
size_t plainLengthWithoutPoint(const Decimal& d, bool negative) {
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
  // Built in place: a sign, "0." and the zeros after the point, or the digits with their
  // point or trailing zeros.
  const size_t start = out.size();
  const size_t zeros = d.point <= 0        ? static_cast<size_t>(-d.point)
                       : d.point > d.count ? static_cast<size_t>(d.point - d.count)
                                           : 0;
  out.resize(start + (negative ? 1 : 0) + 2 + zeros + static_cast<size_t>(d.count));
  char* p = out.data() + start;
  if (negative) *p++ = '-';
  const auto count = static_cast<size_t>(d.count);
  if (d.point <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, zeros, '0');
    p = std::copy_n(d.digits, count, p);
  } else if (d.point >= d.count) {
    p = std::copy_n(d.digits, count, p);
    p = std::fill_n(p, zeros, '0');
  } else {
    const auto point = static_cast<size_t>(d.point);
    p = std::copy_n(d.digits, point, p);
    *p++ = '.';
    p = std::copy_n(d.digits + point, count - point, p);
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// A decimal number: optional sign, digits with an optional point (at least one digit), an
// optional exponent.
bool isDecimalNumber(std::string_view text) {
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

// The digits of a text already in plain form ("-12.5", "0.001", "40000"; no leading or
// trailing zeros, at most 15 significant digits, under 16 characters without the point).
// Such a text is its own normalised form; everything else takes the general path.
std::optional<Decimal> plainDigits(std::string_view text) {
  const size_t n = text.size();
  // Fifteen characters without the point at most: a longer text, the usual 17-digit double,
  // takes the other paths without being scanned here.
  if (n == 0 || n > 16) return std::nullopt;
  const char* s = text.data();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = s[0] == '-' ? 1 : 0;
  const size_t integerBegin = i;
  while (i < n && isDigit(s[i])) ++i;
  const size_t integerLength = i - integerBegin;
  if (integerLength == 0 || (integerLength > 1 && s[integerBegin] == '0')) return std::nullopt;
  size_t fractionBegin = i;
  size_t fractionLength = 0;
  if (i < n && s[i] == '.') {
    fractionBegin = ++i;
    while (i < n && isDigit(s[i])) ++i;
    fractionLength = i - fractionBegin;
    if (fractionLength == 0 || s[i - 1] == '0') return std::nullopt;
  }
  if (i != n || n - (fractionLength > 0 ? 1 : 0) >= 16) return std::nullopt;
  Decimal d;
  if (s[integerBegin] == '0') {
    // "0", or "0." and a fraction, which ends in a non-zero digit: the zeros after the point
    // place the number.
    if (fractionLength == 0) {
      if (integerBegin == 1) return std::nullopt;  // "-0" shows as "0"
      return d;
    }
    size_t zeros = 0;
    while (s[fractionBegin + zeros] == '0') ++zeros;
    d.count = static_cast<int>(fractionLength - zeros);
    std::memcpy(d.digits, s + fractionBegin + zeros, static_cast<size_t>(d.count));
    d.point = -static_cast<int>(zeros);
    return d;
  }
  // The integer digits start with a non-zero one; without a fraction, its trailing zeros are
  // no significant digits.
  std::memcpy(d.digits, s + integerBegin, integerLength);
  std::memcpy(d.digits + integerLength, s + fractionBegin, fractionLength);
  size_t count = integerLength + fractionLength;
  if (fractionLength == 0) {
    while (d.digits[count - 1] == '0') --count;
  }
  d.count = static_cast<int>(count);
  d.point = static_cast<int>(integerLength);
  return d;
}

// Adds one unit of the last digit, dropping the nines it carries through: 1299 becomes 13, and
// all nines become a new leading 1 one place up.
void addUnitOfLastDigit(Decimal& d) {
  int k = d.count - 1;
  while (k >= 0 && d.digits[k] == '9') --k;
  if (k < 0) {
    d.digits[0] = '1';
    d.count = 1;
    ++d.point;
  } else {
    ++d.digits[k];
    d.count = k + 1;
  }
}

// The digits of a plain decimal text ("-0.0123456789012345678", "40000.50": optional "-",
// digits with an optional point) rounded to 15 significant digits as the double it reads as
// rounds. The double lies within half a unit of its last binary place from the text, so when
// the rest of the text beyond the fifteenth digit is further than that from a half of the
// fifteenth digit's unit, the text's rounding is the double's; nearer, the double is compared
// with the half-way point. Nothing for other text, for a double exactly at that point, for
// zero, and for a result whose exponent is outside -4..14: the slower path decides those.
std::optional<Decimal> roundedPlainDigits(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p < end && *p == '-') ++p;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The integer digits, then those after the point.
  const char* const integerBegin = p;
  while (p < end && isDigit(*p)) ++p;
  const char* const integerEnd = p;
  const char* fractionBegin = p;
  if (p < end && *p == '.') fractionBegin = ++p;
  while (p < end && isDigit(*p)) ++p;
  const char* const fractionEnd = p;
  if (p != end) return std::nullopt;
  const bool seenDigit = integerBegin != integerEnd || fractionBegin != fractionEnd;
  // The significant digits start at the first non-zero one; zeros between the point and it
  // place the number.
  const char* first = integerBegin;
  while (first < integerEnd && *first == '0') ++first;
  int integerDigits = static_cast<int>(integerEnd - first);
  int leadingZeros = 0;
  const char* fractionFirst = fractionBegin;
  if (integerDigits == 0) {
    while (fractionFirst < fractionEnd && *fractionFirst == '0') ++fractionFirst;
    leadingZeros = static_cast<int>(fractionFirst - fractionBegin);
  }
  Decimal d;
  int rest = 0;  // the significant digits from the sixteenth, up to four of them
  int restCount = 0;
  bool sticky = false;  // a non-zero digit beyond those
  auto take = [&](const char* from, const char* to) {
    const auto copied = std::min<ptrdiff_t>(to - from, 15 - d.count);
    if (copied > 0) {
      std::memcpy(d.digits + d.count, from, static_cast<size_t>(copied));
      d.count += static_cast<int>(copied);
      from += copied;
    }
    for (; from < to && restCount < 4; ++from, ++restCount) rest = rest * 10 + (*from - '0');
    for (; from < to && !sticky; ++from) sticky = *from != '0';
  };
  take(first, integerEnd);
  take(fractionFirst, fractionEnd);
  if (!seenDigit || d.count == 0) return std::nullopt;  // no number, or zero ("-0" included)
  d.point = integerDigits > 0 ? integerDigits : -leadingZeros;
  // The rest, in units of the fifteenth digit: from `low` to `high`.
  static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  double low = rest / kScale[restCount];
  double high = sticky ? (rest + 1) / kScale[restCount] : low;
  // Half a unit of the double's last place, in the same units, is at most 2^-53 of the value:
  // below (first digit + 1) x 10^14 x 2^-53 = (first digit + 1) x 0.0111022 units, a ninth at
  // most. Only a rest within that of the half needs the double.
  const double bound = (d.digits[0] - '0' + 1) * 0.0112;
  bool up = low > 0.5;
  if (!(high + bound < 0.5 || low - bound > 0.5)) {
    // The double rounds up when it lies above the half-way point between the fifteen digits
    // and the next: the fifteen digits, a 5, at their place. That point read as a double, h,
    // is the double nearest to it, so a double above h lies above the point and one below h
    // below it. The double h itself, as when the text is that point, is rounded from its
    // exact value; its shortest digits are more than fifteen, as the point is a unit of the
    // sixteenth digit from every shorter decimal, so this is what its general form shows.
    if (d.count != 15) return std::nullopt;
    double value = 0;
    std::from_chars_result parsed = doubleFromChars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || !std::isfinite(value) || value == 0) return std::nullopt;
    char halfway[40];
    std::memcpy(halfway, d.digits, 15);
    halfway[15] = '5';
    halfway[16] = 'e';
    char* end = std::to_chars(halfway + 17, halfway + sizeof halfway, d.point - 16).ptr;
    double half = 0;
    parsed = doubleFromChars(halfway, end, half);
    value = std::fabs(value);
    if (parsed.ec != std::errc()) return std::nullopt;
    up = value > half;
    if (value == half) {
      d = decompose(value, 15);
      up = false;
    }
  }
  if (up) addUnitOfLastDigit(d);
  while (d.count > 0 && d.digits[d.count - 1] == '0') --d.count;
  int exponent = d.point - 1;
  if (exponent < -4 || exponent > 14) return std::nullopt;
  return d;
}

// The double nearest to the digits (at most 15), negated when `negative`: the digits as an
// integer are exact in a double, as is a power of ten up to 10^22, so one multiplication or
// division rounds once, correctly. Other scales are read from the text.
double valueOf(const Decimal& d, bool negative, std::string_view text) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  int64_t mantissa = 0;
  for (int i = 0; i < d.count; ++i) mantissa = mantissa * 10 + (d.digits[i] - '0');
  int scale = d.point - d.count;
  double value = 0;
  if (d.count == 0) {
    value = 0;
  } else if (scale >= 0 && scale <= 22) {
    value = static_cast<double>(mantissa) * kPowers[scale];
  } else if (scale < 0 && scale >= -22) {
    value = static_cast<double>(mantissa) / kPowers[-scale];
  } else {
    doubleFromChars(text.data(), text.data() + text.size(), value);
    return value;
  }
  return negative ? -value : value;
}

}  // namespace

Decimal decompose(double value, int significant) {
  Decimal d;
  value = std::fabs(value);
  if (value == 0 || !std::isfinite(value)) return d;
  char buffer[64];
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
  d.point = exponent + 1;
  return d;
}

void appendExponent(std::string& out, int exponent, bool alwaysSign) {
  if (exponent < 0) {
    out += '-';
  } else if (alwaysSign) {
    out += '+';
  }
  int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

namespace {

// Appends the general form of digits already rounded to `digits` significant digits.
void appendGeneralDecimal(std::string& out, const Decimal& d, int digits, bool negative) {
  if (d.count == 0) {
    out += '0';
    return;
  }
  int exponent = d.point - 1;
  if (exponent < -4 || exponent >= digits) {
    if (negative) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
      out += '.';
      out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
    }
    out += 'E';
    appendExponent(out, exponent, true);
    return;
  }
  appendPlain(out, d, negative);
}

// `d`, the digits of a double that are both its shortest round-trip digits and its rounding to
// 15 digits, rounded to `digits` significant digits as the double would be; nothing when `d`
// ends exactly at a half of the last digit kept. Anywhere else the double, within a ninth of a
// unit of the fifteenth digit from `d`, is at least a unit of that digit away from the half.
std::optional<Decimal> roundedDecimal(Decimal d, int digits) {
  if (d.count <= digits) return d;
  if (d.digits[digits] == '5' && d.count == digits + 1) return std::nullopt;
  bool up = d.digits[digits] >= '5';
  d.count = digits;
  if (up) addUnitOfLastDigit(d);
  while (d.count > 0 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

}  // namespace

void appendGeneral(std::string& out, double value, int digits) {
  digits = std::clamp(digits, 1, 17);
  appendGeneralDecimal(out, decompose(value, digits), digits, value < 0);
}

std::optional<double> parseNumber(std::string_view text) {
  if (!isDecimalNumber(text)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  std::from_chars_result parsed = doubleFromChars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The test of plainDigits() without building the digits: for a text in plain form, the length
// without the point is the text's own length less its point.
bool isShortPlainNumber(std::string_view text, size_t maxLength) {
  const size_t n = text.size();
  if (n > 16) return false;  // fifteen characters without the point at most
  size_t i = n > 0 && text[0] == '-' ? 1 : 0;
  const size_t integerBegin = i;
  while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
  const size_t integerLength = i - integerBegin;
  if (integerLength == 0 || (integerLength > 1 && text[integerBegin] == '0')) return false;
  bool point = false;
  if (i < n && text[i] == '.') {
    const size_t fractionBegin = ++i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fractionBegin || text[i - 1] == '0') return false;
    point = true;
  }
  if (i != n) return false;
  const size_t length = n - (point ? 1 : 0);
  if (length >= 16) return false;
  // "-0" shows as "0".
  if (integerBegin == 1 && !point && integerLength == 1 && text[1] == '0') return false;
  return length < maxLength;
}

void normalize(std::string_view text, Normalized& result) {
  result.source = text;
  if (std::optional<Decimal> digits = plainDigits(text)) {
    result.text = text;
    result.isNumber = true;
    result.digits = digits;
    result.negative = text.front() == '-';
    return;
  }
  if (std::optional<Decimal> rounded = roundedPlainDigits(text)) {
    // The plain form of the rounded digits, which is also what the double they read as shows.
    result.isNumber = true;
    result.digits = rounded;
    result.negative = text.front() == '-';
    result.roundedDigits = true;
    result.textPending = true;
    return;
  }
  result.value = parseNumber(text);
  if (!result.value) {
    result.text = text;
    return;
  }
  result.isNumber = true;
  double value = *result.value;
  if (value == 0) value = 0;  // -0 shows as 0
  Decimal shortest = decompose(value, 0);
  if (plainLengthWithoutPoint(shortest, value < 0) < 16) {
    appendPlain(result.storage, shortest, value < 0);
  } else {
    appendGeneral(result.storage, value, 15);
    result.value = parseNumber(result.storage);
  }
  result.text = result.storage;
}

std::string_view Normalized::shownText() {
  if (textPending) {
    textPending = false;
    storage.clear();
    appendPlain(storage, *digits, negative);
    text = storage;
  }
  return text;
}

void Normalized::appendShownText(std::string& out) const {
  if (textPending) {
    appendPlain(out, *digits, negative);
  } else {
    out += text;
  }
}

double Normalized::number() {
  if (value) return *value;
  // Digits of an exponent from -4 to 14, at most 15 of them, scale by at most 10^22, so the
  // value comes from them alone; other scales are read from the text: the input's for its own
  // digits, the written plain form for rounded ones.
  const int scale = digits->point - digits->count;
  std::string_view from = source;
  if (roundedDigits && (scale < -22 || scale > 22)) from = shownText();
  value = valueOf(*digits, negative, from);
  return *value;
}

bool appendGeneralDisplayFromDigits(std::string& out, const Decimal& shortest, bool signShown) {
  if (plainLengthWithoutPoint(shortest, signShown) < 12) {
    appendPlain(out, shortest, false);
    return true;
  }
  if (std::optional<Decimal> rounded =
          shortest.count <= 15 ? roundedDecimal(shortest, 10) : std::nullopt) {
    appendGeneralDecimal(out, *rounded, 10, false);
    return true;
  }
  return false;
}

void appendGeneralDisplay(std::string& out, double magnitude, const Decimal& shortest,
                          bool signShown) {
  if (!appendGeneralDisplayFromDigits(out, shortest, signShown)) appendGeneral(out, magnitude, 10);
}

}  // namespace tabulon::workbook::number_format
