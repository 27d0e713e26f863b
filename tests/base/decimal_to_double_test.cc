#include "base/decimal_to_double.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <version>

namespace tabulon {
namespace {

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L

// The exact reading and std::from_chars agree on the double (bit for bit, NaN's sign aside), the
// error and where the number ends; `value` starts from the same sentinel in both, so that what
// each leaves there on an error is compared too.
void expectSameAsFromChars(const std::string& text) {
  const double kSentinel = 12345.678;
  double expected = kSentinel;
  double actual = kSentinel;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::from_chars_result want = std::from_chars(first, last, expected);
  std::from_chars_result got = exactDoubleFromChars(first, last, actual);
  EXPECT_EQ(got.ptr - first, want.ptr - first) << "text: " << text;
  EXPECT_EQ(static_cast<int>(got.ec), static_cast<int>(want.ec)) << "text: " << text;
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << "text: " << text;
  } else {
    EXPECT_EQ(std::bit_cast<uint64_t>(actual), std::bit_cast<uint64_t>(expected))
        << "text: " << text << " gives " << actual << ", std::from_chars " << expected;
  }
}

// Half-way between the least subnormal and zero, exactly: 2^-1075.
std::string halfOfLeastSubnormal() {
  char digits[1200];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, std::ldexp(1.0L, -1075),
                                         std::chars_format::scientific, 760);
  return std::string(digits, r.ptr);
}

TEST(DecimalToDoubleTest, AgreesWithFromCharsOnHardCases) {
  const std::string cases[] = {
      // plain values and signs
      "0",
      "-0",
      "1",
      "-1",
      "0.1",
      "0.3",
      "123.456",
      "1e23",
      "1E23",
      "5e-1",
      "00000.000e-999",
      "0e999999999999",
      ".5",
      "5.",
      "1.e5",
      "-.25",
      // just beside a power of two and the 2^53 integer limit
      "9007199254740992",
      "9007199254740993",
      "9007199254740993.0000000000000001",
      "9007199254740992.9999999999999999",
      "9007199254740995",
      "4503599627370496.5",
      "4503599627370497.5",
      // the largest double and overflow
      "1.7976931348623157e308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      "-1.7976931348623159e308",
      "1e309",
      "1e400",
      "1e99999999999999999999",
      // the smallest normal double, subnormals and underflow
      "2.2250738585072011e-308",
      "2.2250738585072012e-308",
      "2.2250738585072014e-308",
      "4.9406564584124654e-324",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "5e-324",
      "3e-324",
      "2e-324",
      "1e-324",
      "1e-400",
      "-1e-400",
      "1e-99999999999999999999",
      halfOfLeastSubnormal(),
      halfOfLeastSubnormal() + "1",
      halfOfLeastSubnormal() + "e0",
      // many digits: past any fixed buffer, and zeros that decide nothing
      "0." + std::string(900, '0') + "1e901",
      "1" + std::string(900, '0') + "e-900",
      "9007199254740993" + std::string(900, '0') + "e-900",
      "9007199254740993" + std::string(900, '0') + "1e-901",
      std::string(400, '9') + "e-400",
      // where the number ends, and what is no number
      "1e",
      "1e+",
      "1e-",
      "1ex",
      "1.5.5",
      "12abc",
      "1e5x",
      "--1",
      "+1",
      " 1",
      "",
      "-",
      ".",
      "-.",
      "e5",
      "x",
      // infinities and NaNs
      "inf",
      "-inf",
      "INF",
      "infinity",
      "-Infinity",
      "infinit",
      "infx",
      "nan",
      "-nan",
      "NaN",
      "nan()",
      "nan(abc_123)",
      "nan(abc",
      "nan(a-b)",
      "in",
      "na",
  };
  for (const std::string& text : cases) expectSameAsFromChars(text);
}

TEST(DecimalToDoubleTest, AgreesWithFromCharsOnRandomNumbers) {
  std::mt19937_64 random(20260301);
  char buffer[64];
  for (int i = 0; i < 60000; ++i) {
    // A random finite double, written shortest and with 1 to 25 significant digits.
    double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
    expectSameAsFromChars(std::string(buffer, r.ptr));
    int precision = static_cast<int>(random() % 25);
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                      precision);
    expectSameAsFromChars(std::string(buffer, r.ptr));
    // Random digits with a random exponent, across the whole range.
    std::string digits = std::to_string(random() % 1000000000000000000ULL);
    digits += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
    expectSameAsFromChars(digits);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(DecimalToDoubleTest, AgreesWithFromCharsHalfWayBetweenDoubles) {
  if constexpr (std::numeric_limits<long double>::digits < 64) {
    GTEST_SKIP() << "no long double wide enough to hold a half-way point";
  } else {
    std::mt19937_64 random(20260302);
    char buffer[1200];
    for (int i = 0; i < 4000; ++i) {
      double value = std::bit_cast<double>(random() >> 1);
      if (!std::isfinite(value) || value == std::numeric_limits<double>::max()) continue;
      // The exact half-way point to the next double, and the decimals just below and above it.
      long double half = (static_cast<long double>(value) +
                          std::nextafter(value, std::numeric_limits<double>::infinity())) /
                         2;
      std::to_chars_result r =
          std::to_chars(buffer, buffer + sizeof buffer, half, std::chars_format::scientific, 780);
      std::string exact(buffer, r.ptr);
      size_t e = exact.find('e');
      expectSameAsFromChars(exact);
      expectSameAsFromChars(exact.substr(0, e) + "1" + exact.substr(e));
      int precision = 17 + static_cast<int>(random() % 40);
      r = std::to_chars(buffer, buffer + sizeof buffer, half, std::chars_format::scientific,
                        precision);
      expectSameAsFromChars(std::string(buffer, r.ptr));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Every number in the fuzz corpora of the number and formula readers, read from where it starts.
TEST(DecimalToDoubleTest, AgreesWithFromCharsOverTheFuzzCorpora) {
  const std::filesystem::path corpora =
      std::filesystem::path(TABULON_SOURCE_DIR) / "tests/fuzz/corpus";
  size_t numbers = 0;
  for (const char* name : {"number_format", "formula", "worksheet"}) {
    if (!std::filesystem::is_directory(corpora / name)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpora / name)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        const bool starts = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'i' ||
                            c == 'I' || c == 'n' || c == 'N';
        const bool inside = i > 0 && ((data[i - 1] >= '0' && data[i - 1] <= '9') ||
                                      data[i - 1] == '.' || data[i - 1] == '-');
        if (!starts || inside) continue;
        expectSameAsFromChars(data.substr(i, 64));
        ++numbers;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::cout << numbers << " numbers compared\n";
}

#endif

TEST(DecimalToDoubleTest, ReadsExactlyWithoutTheLibrary) {
  // Values whose nearest double is known, checked without std::from_chars.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"-2.5", -2.5},
  };
  for (const auto& c : cases) {
    double value = 0;
    std::string text = c.text;
    std::from_chars_result r = exactDoubleFromChars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(r.ec, std::errc()) << c.text;
    EXPECT_EQ(r.ptr, text.data() + text.size()) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

}  // namespace
}  // namespace tabulon
