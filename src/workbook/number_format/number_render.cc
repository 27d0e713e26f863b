#include "workbook/number_format/number_render.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace tabulon::workbook::number_format {
namespace {

// Scales `d` by 10^shift and rounds it half away from zero to `decimals` places.
void roundToPlaces(Decimal& d, int shift, int decimals) {
  if (d.count == 0) return;
  d.point += shift;
  long long keep = static_cast<long long>(d.point) + decimals;
  if (keep >= d.count) return;
  bool roundUp = keep >= 0 && d.digits[keep] >= '5';
  d.count = keep > 0 ? static_cast<int>(keep) : 0;
  if (!roundUp) return;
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

// The digits of |value| * 10^shift rounded half away from zero to `decimals` places, from the
// value's 15 significant digits: the integer digits (empty for zero) and exactly `decimals`
// fraction digits.
void roundedDigits(Decimal d, int shift, int decimals, std::string& integer,
                   std::string& fraction) {
  integer.clear();
  fraction.clear();
  roundToPlaces(d, shift, decimals);
  if (d.count > 0) {
    for (int i = 0; i < d.point; ++i) integer += i < d.count ? d.digits[i] : '0';
  }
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
  IntegerLayout(const std::vector<char>& slots, const std::string& digits, bool grouping)
      : slots_(slots), digits_(digits), grouping_(grouping) {}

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
    if (grouping_ && position > 0 && position % 3 == 0) out += ',';
  }

  const std::vector<char>& slots_;
  const std::string& digits_;
  bool grouping_;
  size_t next_ = 0;
};

// The last continued-fraction convergent of x (0 <= x) whose denominator stays below `limit`.
std::pair<long long, long long> convergent(double x, long long limit) {
  long long h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  for (int step = 0; step < 64; ++step) {
    double whole = std::floor(x);
    if (whole > 9e15) break;
    long long a = static_cast<long long>(whole);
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
  if (k1 == 0) return {0, 1};
  return {h1, k1};
}

// renderNumber for a contiguous section, in fixed arrays: the same rounding, with the integer
// digits laid right to left over the placeholders. False, with nothing appended, when the
// number or the section is too long for the arrays.
bool renderContiguous(const Section& section, const Decimal& value, std::string& out) {
  constexpr int kMaxDigits = 64;
  const auto slots = static_cast<int>(section.integerSlots.size());
  const auto decimals = static_cast<int>(section.decimalSlots.size());
  const size_t fixedBytes = section.textBefore.size() + section.textAfter.size();
  if (slots >= kMaxDigits || decimals >= kMaxDigits || fixedBytes > 256) return false;
  // The integer digits are the point places; a carry may add one.
  const int shift = 2 * section.percentCount - 3 * section.scaleCommas;
  if (value.count > 0 && static_cast<long long>(value.point) + shift >= kMaxDigits - 1) {
    return false;
  }
  Decimal d = value;
  roundToPlaces(d, shift, decimals);
  const int integerLength = d.count > 0 && d.point > 0 ? d.point : 0;
  auto integerDigit = [&d](int i) { return i < d.count ? d.digits[i] : '0'; };
  char fraction[kMaxDigits];
  for (int j = 0; j < decimals; ++j) {
    const long long index = static_cast<long long>(d.point) + j;
    fraction[j] = d.count > 0 && index >= 0 && index < d.count ? d.digits[index] : '0';
  }
  int shown = decimals;
  while (shown > 0 && fraction[shown - 1] == '0' && section.decimalSlots[shown - 1] != '0') --shown;

  // The fixed texts, two characters per integer place (a digit and a comma), and a point and
  // one character per decimal place.
  char text[256 + 2 * kMaxDigits + 1 + kMaxDigits];
  char* p = text;
  if (!section.textBefore.empty()) {
    std::memcpy(p, section.textBefore.data(), section.textBefore.size());
    p += section.textBefore.size();
  }
  if (slots > 0) {
    // Place `at` counts from the right: a digit of the number where it has one, else what the
    // placeholder shows for a missing digit.
    for (int at = std::max(integerLength, slots) - 1; at >= 0; --at) {
      char shownDigit = 0;
      if (at < integerLength) {
        shownDigit = integerDigit(integerLength - 1 - at);
      } else if (const char slot = section.integerSlots[static_cast<size_t>(slots - 1 - at)];
                 slot == '0') {
        shownDigit = '0';
      } else if (slot == '?') {
        *p++ = ' ';
      }
      if (shownDigit != 0) {
        *p++ = shownDigit;
        if (section.grouping && at > 0 && at % 3 == 0) *p++ = ',';
      }
    }
  } else if (section.pointIndex != SIZE_MAX) {
    for (int i = 0; i < integerLength; ++i) *p++ = integerDigit(i);
  }
  if (section.pointIndex != SIZE_MAX && decimals > 0) *p++ = '.';
  for (int j = 0; j < decimals; ++j) {
    if (j < shown) {
      *p++ = fraction[j];
    } else if (section.decimalSlots[static_cast<size_t>(j)] == '?') {
      *p++ = ' ';
    }
  }
  if (!section.textAfter.empty()) {
    std::memcpy(p, section.textAfter.data(), section.textAfter.size());
    p += section.textAfter.size();
  }
  out.append(text, static_cast<size_t>(p - text));
  return true;
}

}  // namespace

void renderNumber(const NumberFormat& format, const Section& section, const Decimal& value,
                  std::string& out) {
  if (section.contiguous && renderContiguous(section, value, out)) return;
  int decimals = static_cast<int>(section.decimalSlots.size());
  std::string integer;
  std::string fraction;
  roundedDigits(value, 2 * section.percentCount - 3 * section.scaleCommas, decimals, integer,
                fraction);
  // Trailing zeros beyond the last "0" placeholder are dropped ("#") or blanked ("?").
  size_t shown = fraction.size();
  while (shown > 0 && fraction[shown - 1] == '0' && section.decimalSlots[shown - 1] != '0') --shown;

  IntegerLayout layout(section.integerSlots, integer, section.grouping);
  size_t decimal = 0;
  bool integerPlaced = !section.integerSlots.empty();
  for (size_t i = 0; i < section.tokens.size(); ++i) {
    const Token& token = section.tokens[i];
    if (token.kind == TokenKind::kDigit) {
      bool afterPoint = section.pointIndex != SIZE_MAX && i > section.pointIndex;
      if (!afterPoint) {
        layout.appendSlot(out);
      } else if (decimal < shown) {
        out += fraction[decimal++];
      } else if (section.decimalSlots[decimal++] == '?') {
        out += ' ';
      }
    } else if (i == section.pointIndex) {
      if (!integerPlaced) out += integer;
      integerPlaced = true;
      if (decimals > 0) out += '.';
    } else {
      appendFixedToken(out, format, token);
    }
  }
}

void renderScientific(const NumberFormat& format, const Section& section, const Decimal& d,
                      std::string& out) {
  int decimals = static_cast<int>(section.decimalSlots.size());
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
    if (i == section.exponentIndex) {
      out += format.code[token.offset];
      appendExponent(out, exponent, token.ch == '+');
    } else if (token.kind == TokenKind::kDigit && i < section.exponentIndex) {
      if (!mantissaPlaced && i < section.pointIndex) out += integer;
      mantissaPlaced |= i < section.pointIndex;
    } else if (i == section.pointIndex) {
      if (!mantissaPlaced) out += integer;
      mantissaPlaced = true;
      if (decimals > 0) out += '.';
      out += fraction;
    } else if (token.kind == TokenKind::kLiteral || token.kind == TokenKind::kPercent) {
      // Beside the mantissa and exponent only literal text and "%" show: a second ".", a "/"
      // after no placeholder and the exponent's own digits and commas show nothing.
      appendFixedToken(out, format, token);
    }
  }
}

bool renderFraction(const NumberFormat& format, const Section& section, double value,
                    std::string& out) {
  if (value >= 9e15) return false;  // no fraction left to show
  double whole = section.hasWhole ? std::floor(value) : 0;
  double part = value - whole;
  long long numerator = 0;
  long long denominator = 1;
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
  bool blank = section.hasWhole && numerator == 0;

  std::string integer;
  std::string unused;
  roundedDigits(decompose(whole, 15), 0, 0, integer, unused);
  // Zero with nothing to show anywhere still shows its digit.
  if (integer.empty() && blank) integer = "0";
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
    if (token.kind == TokenKind::kDigit) {
      layout.appendSlot(out);
    } else {
      appendFixedToken(out, format, token);
    }
  }
  return true;
}

}  // namespace tabulon::workbook::number_format
