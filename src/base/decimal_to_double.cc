#include "base/decimal_to_double.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>
#include <version>

namespace tabulon {

namespace {

// Every half-way point between two adjacent doubles has at most 767 significant decimal digits.
// Digits past kMaxDigits are replaced by one non-zero digit when any of them is non-zero: the
// value then stays strictly between the same two half-way points, so it rounds the same way.
constexpr int kMaxDigits = 800;

// An unsigned big integer, 32 bits a word, least significant word first.
class BigInt {
 public:
  explicit BigInt(uint64_t value = 0) {
    while (value != 0) {
      words_.push_back(static_cast<uint32_t>(value));
      value >>= 32;
    }
  }

  void multiplyAdd(uint32_t factor, uint32_t addend) {
    uint64_t carry = addend;
    for (uint32_t& word : words_) {
      uint64_t product = static_cast<uint64_t>(word) * factor + carry;
      word = static_cast<uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) words_.push_back(static_cast<uint32_t>(carry));
  }

  void multiplyByPowerOfTen(int exponent) {
    for (; exponent >= 9; exponent -= 9) multiplyAdd(1000000000, 0);
    static constexpr uint32_t kPowers[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};
    if (exponent > 0) multiplyAdd(kPowers[exponent], 0);
  }

  void shiftLeft(int bits) {
    if (words_.empty() || bits == 0) return;
    const size_t wordShift = static_cast<size_t>(bits / 32);
    const int bitShift = bits % 32;
    words_.insert(words_.begin(), wordShift, 0);
    if (bitShift == 0) return;
    uint32_t carry = 0;
    for (size_t i = wordShift; i < words_.size(); ++i) {
      uint32_t word = words_[i];
      words_[i] = (word << bitShift) | carry;
      carry = word >> (32 - bitShift);
    }
    if (carry != 0) words_.push_back(carry);
  }

  void shiftRightOne() {
    for (size_t i = 0; i < words_.size(); ++i) {
      words_[i] >>= 1;
      if (i + 1 < words_.size()) words_[i] |= words_[i + 1] << 31;
    }
    trim();
  }

  int bitLength() const {
    if (words_.empty()) return 0;
    return static_cast<int>(words_.size() - 1) * 32 + (32 - std::countl_zero(words_.back()));
  }

  bool isZero() const { return words_.empty(); }

  // Bits [from, from + 64) as an integer, and whether any bit below `from` is set.
  uint64_t bitsFrom(int from, bool& lowerSet) const {
    uint64_t out = 0;
    for (int bit = 63; bit >= 0; --bit) out = (out << 1) | (testBit(from + bit) ? 1 : 0);
    lowerSet = false;
    for (int bit = 0; bit < from && !lowerSet; ++bit) lowerSet = testBit(bit);
    return out;
  }

  static int compare(const BigInt& a, const BigInt& b) {
    if (a.words_.size() != b.words_.size()) return a.words_.size() < b.words_.size() ? -1 : 1;
    for (size_t i = a.words_.size(); i-- > 0;) {
      if (a.words_[i] != b.words_[i]) return a.words_[i] < b.words_[i] ? -1 : 1;
    }
    return 0;
  }

  // *this -= other, where other <= *this.
  void subtract(const BigInt& other) {
    int64_t borrow = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      int64_t difference = static_cast<int64_t>(words_[i]) - borrow -
                           (i < other.words_.size() ? static_cast<int64_t>(other.words_[i]) : 0);
      borrow = difference < 0 ? 1 : 0;
      words_[i] = static_cast<uint32_t>(difference + (borrow << 32));
    }
    trim();
  }

 private:
  bool testBit(int bit) const {
    if (bit < 0) return false;
    size_t word = static_cast<size_t>(bit / 32);
    return word < words_.size() && ((words_[word] >> (bit % 32)) & 1) != 0;
  }

  void trim() {
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
  }

  std::vector<uint32_t> words_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the case-insensitive `word` at p, or 0.
size_t matchWord(const char* p, const char* last, const char* word) {
  size_t n = 0;
  for (; word[n] != '\0'; ++n) {
    if (p + n == last || lower(p[n]) != word[n]) return 0;
  }
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The double nearest to q x 2^exponent, plus a little when `sticky`, ties to even, where q has at
// least 55 bits whenever `sticky` (so that the bits below the double's last place decide).
double roundToDouble(uint64_t q, int exponent, bool sticky) {
  const int length = 64 - std::countl_zero(q);
  // The double's last place: 53 bits below the leading one, or 2^-1074 for a subnormal.
  int shift = std::max(length - 53, -1074 - exponent);
  if (shift <= 0) return std::ldexp(static_cast<double>(q), exponent);
  uint64_t mantissa = 0;
  bool up = false;
  if (shift < 64) {
    mantissa = q >> shift;
    const uint64_t rest = q & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    up = rest > half || (rest == half && (sticky || (mantissa & 1) != 0));
  } else if (shift == 64) {
    const uint64_t half = uint64_t{1} << 63;
    up = q > half || (q == half && sticky);
  }
  if (up) ++mantissa;
  return std::ldexp(static_cast<double>(mantissa), exponent + shift);
}

}  // namespace

std::from_chars_result exactDoubleFromChars(const char* first, const char* last, double& value) {
  const char* p = first;
  const bool negative = p < last && *p == '-';
  if (negative) ++p;
  if (size_t n = matchWord(p, last, "inf")) {
    p += n;
    if (size_t more = matchWord(p, last, "inity")) p += more;
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return {p, std::errc()};
  }
  if (size_t n = matchWord(p, last, "nan")) {
    p += n;
    if (p < last && *p == '(') {
      const char* q = p + 1;
      while (q < last && (isDigit(*q) || (lower(*q) >= 'a' && lower(*q) <= 'z') || *q == '_')) ++q;
      if (q < last && *q == ')') p = q + 1;
    }
    double nan = std::numeric_limits<double>::quiet_NaN();
    value = negative ? -nan : nan;
    return {p, std::errc()};
  }

  // The significant digits (leading zeros dropped), at most kMaxDigits of them, and the power of
  // ten of the first one's place: the value is 0.d1d2d3... x 10^point.
  std::vector<char> digits;
  bool dropped = false;  // a non-zero digit past kMaxDigits
  int64_t point = 0;
  bool seenDigit = false;
  auto takeDigit = [&](char c, bool beforePoint) {
    seenDigit = true;
    if (digits.empty() && c == '0') {
      if (!beforePoint) --point;
      return;
    }
    if (beforePoint) ++point;
    if (digits.size() < static_cast<size_t>(kMaxDigits)) {
      digits.push_back(c);
    } else if (c != '0') {
      dropped = true;
    }
  };
  for (; p < last && isDigit(*p); ++p) takeDigit(*p, true);
  if (p < last && *p == '.') {
    ++p;
    for (; p < last && isDigit(*p); ++p) takeDigit(*p, false);
  }
  if (!seenDigit) return {first, std::errc::invalid_argument};
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    const bool exponentNegative = q < last && *q == '-';
    if (q < last && (*q == '-' || *q == '+')) ++q;
    if (q < last && isDigit(*q)) {
      int64_t exponent = 0;
      for (; q < last && isDigit(*q); ++q) {
        exponent = std::min<int64_t>(exponent * 10 + (*q - '0'), int64_t{1} << 40);
      }
      point += exponentNegative ? -exponent : exponent;
      p = q;
    }
  }
  if (digits.empty()) {
    value = negative ? -0.0 : 0.0;
    return {p, std::errc()};
  }
  // The value lies in [10^(point-1), 10^point): beyond the largest double (1.8e308) from
  // 10^309, and below half the least subnormal (2.5e-324) up to 10^-324.
  if (point - 1 >= 309 || point <= -324) {
    return {p, std::errc::result_out_of_range};
  }
  if (dropped) digits.push_back('1');

  BigInt mantissa;
  for (char c : digits) mantissa.multiplyAdd(10, static_cast<uint32_t>(c - '0'));
  // value = mantissa x 10^scale
  const int scale = static_cast<int>(point) - static_cast<int>(digits.size());
  uint64_t q = 0;
  int exponent = 0;
  bool sticky = false;
  if (scale >= 0) {
    mantissa.multiplyByPowerOfTen(scale);
    const int from = std::max(0, mantissa.bitLength() - 64);
    q = mantissa.bitsFrom(from, sticky);
    exponent = from;
  } else {
    // q = floor(mantissa x 2^s / 10^-scale), with s (of either sign) chosen to give a quotient
    // of 63 or 64 bits; the remainder is the sticky part.
    BigInt divisor(1);
    divisor.multiplyByPowerOfTen(-scale);
    const int s = divisor.bitLength() - mantissa.bitLength() + 63;
    if (s >= 0) {
      mantissa.shiftLeft(s);
    } else {
      divisor.shiftLeft(-s);
    }
    const int quotientBits = mantissa.bitLength() - divisor.bitLength() + 1;
    divisor.shiftLeft(std::max(0, quotientBits - 1));
    for (int bit = quotientBits - 1; bit >= 0; --bit) {
      if (BigInt::compare(mantissa, divisor) >= 0) {
        mantissa.subtract(divisor);
        q |= uint64_t{1} << bit;
      }
      divisor.shiftRightOne();
    }
    sticky = !mantissa.isZero();
    exponent = -s;
  }
  double result = roundToDouble(q, exponent, sticky);
  if (result == 0 || std::isinf(result)) return {p, std::errc::result_out_of_range};
  value = negative ? -result : result;
  return {p, std::errc()};
}

std::from_chars_result doubleFromChars(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  return std::from_chars(first, last, value);
#else
  return exactDoubleFromChars(first, last, value);
#endif
}

}  // namespace tabulon
