#include "workbook/number_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "workbook/styles.h"

namespace tabulon::workbook {
namespace {

constexpr ValueKind N = ValueKind::kNumber;
constexpr ValueKind S = ValueKind::kString;
constexpr ValueKind B = ValueKind::kBoolean;

struct FormatCase {
  const char* value;
  ValueKind kind;
  const char* code;
  const char* expected;
  bool date1904 = false;
};

void expectFormats(const FormatCase* begin, const FormatCase* end) {
  for (const FormatCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(std::string("value ") + std::string(c->value).substr(0, 40) + " code " +
                 std::string(c->code).substr(0, 60));
    EXPECT_EQ(formatWithCode(c->value, c->kind, c->code, c->date1904), c->expected);
  }
}

TEST(NormalizeNumberTest, ShortestPlainFormOrFifteenDigits) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"0.1", "0.1"},
      {"1E-3", "0.001"},
      {"0.30000000000000004", "0.3"},
      {"100000000000000000", "1E+17"},
      {"3.0", "3"},
      {"+5", "5"},
      {"-0", "0"},
      {"1.", "1"},
      {".5", "0.5"},
      {"-1234.5", "-1234.5"},
      {"123456789012345", "123456789012345"},        // 15 characters stay
      {"1234567890123456", "1.23456789012346E+15"},  // 16 do not
      {"-1234567890123456", "-1.23456789012346E+15"},
      {"12345678901234567890", "1.23456789012346E+19"},
      {"1e-10", "0.0000000001"},
      {"1.5e-15", "1.5E-15"},
      {"0.000012345678901234", "1.2345678901234E-05"},
      // Not decimal numbers: the text stays.
      {"1_000", "1_000"},
      {" 1", " 1"},
      {"1 ", "1 "},
      {"inf", "inf"},
      {"NaN", "NaN"},
      {"0x10", "0x10"},
      {"1e400", "1e400"},
      {"1e", "1e"},
      {".", "."},
      {"", ""},
      {"#DIV/0!", "#DIV/0!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizeNumber(c.text), c.expected);
  }
}

// A number's displayed form depends on its value alone, so a plain text must show as the
// exponent form of the same double does ("1.2345678901234567e+03"), which no shortcut for plain
// texts takes. The texts are those writers store (shortest round-trip digits, 17 digits, long
// fixed forms) and decimals built to end near a half of the fifteenth or tenth digit.
// A text whose digits beyond the fifteenth are at or near a half of its unit rounds as its
// double does, which lies above or below the half.
TEST(NormalizeNumberTest, TextsAtTheHalfOfTheFifteenthDigitRoundAsTheirDouble) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"79.64864864864865", "79.6486486486486"},    // the double is below the half
      {"5090.253812465925", "5090.25381246592"},    // below
      {"0.1234567890123455", "0.123456789012345"},  // below
      {"1234567.890123455", "1234567.89012346"},    // above
      {"-343.5135135135135", "-343.513513513513"},  // nearer zero than the half
      {"2.0000000000000005", "2"},                  // below, and no digits left
      {"9999999999999.995", "9999999999999.99"},    // below: no carry into a new digit
      // Texts a hundredth of a unit either side of the half whose doubles lie on its other side.
      {"76.725425625497349", "76.7254256254974"},
      {"767.25425625497351", "767.254256254973"},
      // Texts near the half whose doubles lie on their side of it.
      {"834.12475787626552", "834.124757876266"},
      {"9.7364988744802748", "9.73649887448027"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizeNumber(c.text), c.shown);
  }
}

TEST(NormalizeNumberTest, PlainTextsShowAsTheirValue) {
  std::mt19937_64 random(20261215);
  std::vector<std::string> texts;
  auto fixed = [](double value, int decimals) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return std::string(buffer);
  };
  auto shortest = [](double value) {
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
  };
  for (int i = 0; i < 10000; ++i) {
    int exponent = static_cast<int>(random() % 26) - 8;
    double value = std::ldexp(static_cast<double>(random() >> 11), -53) * std::pow(10.0, exponent);
    if (random() % 2 == 0) value = -value;
    texts.push_back(shortest(value));
    texts.push_back(fixed(value, 20));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    if (std::strchr(buffer, 'e') == nullptr) texts.push_back(buffer);
    // Fifteen digits, then a rest at or around a half; ten digits, then a half.
    std::string digits = std::to_string(100000000000000 + random() % 900000000000000);
    for (const char* rest : {"5", "50", "4999", "5001", "38", "3799", "62", "61999", "9999", "45",
                             "55", "49", "51", "499", "501"}) {
      std::string all = digits + rest;
      int point = static_cast<int>(random() % 20) - 4;
      std::string text;
      if (point <= 0) {
        text.append("0.").append(static_cast<size_t>(-point), '0').append(all);
      } else if (static_cast<size_t>(point) < all.size()) {
        text.append(all, 0, static_cast<size_t>(point))
            .append(".")
            .append(all, static_cast<size_t>(point));
      } else {
        text = all;
      }
      texts.push_back(text);
    }
    texts.push_back(digits.substr(0, 10) + "5");
    texts.push_back("-" + digits.substr(0, 1 + random() % 15));
    texts.push_back(
        std::string("0.").append(random() % 12, '0').append(digits, 0, 1 + random() % 15));
    texts.push_back(std::string("0.").append(digits, 0, 10).append("50000"));
    texts.push_back("99999999999999" + std::string(1 + random() % 4, '9') + ".5");
  }
  NumberFormat general = parseFormatCode("General");
  NumberFormat twoPlaces = parseFormatCode("0.00");
  NumberFormat fraction = parseFormatCode("# ?\?\?/?\?\?;(# ?\?\?/?\?\?)");
  for (const std::string& text : texts) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    char buffer[64];
    auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 16);
    std::string exponentForm(buffer, written.ptr);
    SCOPED_TRACE(text + " against " + exponentForm);
    ASSERT_EQ(normalizeNumber(text), normalizeNumber(exponentForm));
    // General shows a plain form of under 12 characters (the point not counted) as it is, and
    // anything longer in the general form with 10 significant digits.
    std::string normalized = normalizeNumber(text);
    double shownValue = 0;
    std::from_chars(normalized.data(), normalized.data() + normalized.size(), shownValue);
    bool shortPlain = normalized.find('E') == std::string::npos &&
                      normalized.size() - (normalized.find('.') != std::string::npos) < 12;
    ASSERT_EQ(formatWithParsed(text, ValueKind::kNumber, general, false),
              shortPlain ? normalized : generalForm(shownValue, 10));
    ASSERT_EQ(formatWithParsed(text, ValueKind::kNumber, twoPlaces, false),
              formatWithParsed(exponentForm, ValueKind::kNumber, twoPlaces, false));
    ASSERT_EQ(formatWithParsed(text, ValueKind::kNumber, fraction, false),
              formatWithParsed(exponentForm, ValueKind::kNumber, fraction, false));
  }
}

// The shortcut that shows a stored text without formatting it must agree with formatting.
TEST(ShowsAsStoredTest, OnlyWhereFormattingGivesTheTextItself) {
  const char* codes[] = {"General",
                         "0.00",
                         "@",
                         "General;-General",
                         "[Red]General",
                         "\"x\"General",
                         "General\" kg\"",
                         "_(General_)",
                         "[>5]General",
                         "General;;;@",
                         "",
                         "yyyy-mm-dd"};
  const char* values[] = {"12",
                          "-12.5",
                          "0.001",
                          "12345678901",
                          "123456789012",
                          "-12345678901",
                          "1E3",
                          "1.50",
                          "abc",
                          "007",
                          "-0",
                          "0",
                          "0.1234567890",
                          "1234567890123456",
                          "TRUE",
                          "-0.05",
                          "0.5",
                          ".5",
                          "5.",
                          "100",
                          "123456789012345",
                          "-123456789012345",
                          "1.0",
                          "01",
                          "-",
                          "0.0",
                          "-0.0",
                          "1e5"};
  for (const char* code : codes) {
    NumberFormat format = parseFormatCode(code);
    for (const char* value : values) {
      for (ValueKind kind : {ValueKind::kNumber, ValueKind::kString, ValueKind::kBoolean}) {
        SCOPED_TRACE(std::string(code) + " / " + value + " / " +
                     std::to_string(static_cast<int>(kind)));
        if (showsAsStored(value, kind, &format)) {
          EXPECT_EQ(formatWithParsed(value, kind, format, false), value);
        }
        if (kind == ValueKind::kNumber && showsAsStored(value, kind, nullptr)) {
          std::string unformatted;
          appendFormatted(unformatted, value, kind, nullptr, false);
          EXPECT_EQ(unformatted, value);
        }
      }
    }
  }
  NumberFormat general = parseFormatCode("General");
  NumberFormat twoPlaces = parseFormatCode("0.00");
  EXPECT_TRUE(showsAsStored("-12.5", ValueKind::kNumber, &general));
  EXPECT_TRUE(showsAsStored("abc", ValueKind::kString, &twoPlaces));
  EXPECT_FALSE(showsAsStored("123456789012", ValueKind::kNumber, &general));
  EXPECT_FALSE(showsAsStored("12", ValueKind::kNumber, &twoPlaces));
  // Unformatted, every number already in plain form shows as stored, up to 15 digits.
  for (const char* plain : {"0", "0.5", "-0.05", "100", "123456789012345", "-12345678901234"}) {
    EXPECT_TRUE(showsAsStored(plain, ValueKind::kNumber, nullptr)) << plain;
  }
  for (const char* changed : {"-0", "1.0", "01", ".5", "5.", "1e5", "-123456789012345"}) {
    EXPECT_FALSE(showsAsStored(changed, ValueKind::kNumber, nullptr)) << changed;
  }
}

TEST(GeneralFormTest, RoundsToSignificantDigits) {
  const struct {
    double value;
    int digits;
    const char* expected;
  } cases[] = {
      {1e11, 10, "1E+11"},
      {0.30000000000000004, 15, "0.3"},
      {123456, 3, "1.23E+05"},
      {123456, 6, "123456"},
      {0.0001, 15, "0.0001"},
      {0.00001, 15, "1E-05"},
      {2.5, 1, "2"},  // half to even
      {3.5, 1, "4"},
      {-1.25, 2, "-1.2"},
      {0.15, 1, "0.1"},  // the double below 0.15 rounds down
      {0, 15, "0"},
      {-0.0, 15, "0"},
      {1e308, 15, "1E+308"},
      {5e-324, 15, "4.94065645841247E-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(generalForm(c.value, c.digits), c.expected);
  }
}

TEST(ParseFormatCodeTest, SectionsAreTypedByTheirTokensAndPosition) {
  using number_format::SectionKind;
  constexpr SectionKind kNum = SectionKind::kNumber;
  constexpr SectionKind kText = SectionKind::kText;
  constexpr SectionKind kNone = SectionKind::kUnchanged;
  const struct {
    const char* code;
    std::vector<SectionKind> kinds;
    size_t written;
  } cases[] = {
      {"0.00", {kNum}, 1},
      {" General ", {SectionKind::kGeneral}, 1},
      {"#,##0;[Red](#,##0)", {kNum, kNum}, 2},
      {"0.00E+00", {SectionKind::kScientific}, 1},
      {"0.0E+0", {kNone}, 1},  // only a two-digit exponent is applied
      {"# ?/?", {SectionKind::kFraction}, 1},
      {"0.0 ?/?", {kNone}, 1},  // a fraction with a decimal point
      {"yyyy-mm-dd h:mm", {SectionKind::kDate}, 1},
      {"h:mm 0", {kNone}, 1},  // a digit placeholder in a date
      {"0;@", {kNum, kText}, 2},
      {"0;0;0;0", {kNum, kNum, kNum, kText}, 4},  // the fourth is text by position
      {"0;0;0;@;0", {kNum, kNum, kNum, kText}, 5},
      {"\"a;b\";0", {kNum, kNum}, 2},  // a quoted ";" does not split
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    NumberFormat format = parseFormatCode(c.code);
    EXPECT_EQ(format.applicable, !c.kinds.empty());
    EXPECT_EQ(format.sectionCount, c.written);
    std::vector<SectionKind> kinds;
    for (const number_format::Section& section : format.sections) kinds.push_back(section.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(ParseFormatCodeTest, NumberLayoutAndMinutes) {
  const struct {
    const char* code;
    const char* integerSlots;
    const char* decimalSlots;
    bool grouping;
    int scaleCommas;
    int percentCount;
  } numbers[] = {
      {"#,##0.00", "###0", "00", true, 0, 0},
      {"#,##0,", "###0", "", true, 1, 0},
      {"0.0,,", "0", "0", false, 2, 0},
      {",0", "0", "", false, 0, 0},  // a comma before any placeholder is literal text
      {"?0.#%%", "?0", "#", false, 0, 2},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.code);
    NumberFormat format = parseFormatCode(c.code);
    ASSERT_EQ(format.sections.size(), 1u);
    const number_format::Section& section = format.sections[0];
    EXPECT_EQ(std::string(section.integerSlots.begin(), section.integerSlots.end()),
              c.integerSlots);
    EXPECT_EQ(std::string(section.decimalSlots.begin(), section.decimalSlots.end()),
              c.decimalSlots);
    EXPECT_EQ(section.grouping, c.grouping);
    EXPECT_EQ(section.scaleCommas, c.scaleCommas);
    EXPECT_EQ(section.percentCount, c.percentCount);
  }

  // "m" next to hours or before seconds is a minute; elsewhere a month.
  using number_format::TokenKind;
  const struct {
    const char* code;
    TokenKind kind;
  } ms[] = {
      {"mm/dd", TokenKind::kMonth},       {"h:mm", TokenKind::kMinute},
      {"mm:ss", TokenKind::kMinute},      {"[h] mm", TokenKind::kMinute},
      {"h \"x\" d/m", TokenKind::kMonth}, {"mmm h:mm", TokenKind::kMonth},
  };
  for (const auto& c : ms) {
    SCOPED_TRACE(c.code);
    NumberFormat format = parseFormatCode(c.code);
    ASSERT_EQ(format.sections.size(), 1u);
    for (const number_format::Token& token : format.sections[0].tokens) {
      if (token.kind == TokenKind::kMonth || token.kind == TokenKind::kMinute) {
        EXPECT_EQ(token.kind, c.kind);
        break;
      }
    }
  }
}

TEST(FormatWithCodeTest, Examples) {
  const FormatCase cases[] = {
      {"366", N, "mm-dd-yy", "12-31-00"},
      {"60", N, "mm-dd-yy", "02-29-00"},
      {"0.1234", N, "0.00%", "12.34%"},
      {"1234.5", N, "#,##0.00", "1,234.50"},
      {"-1234.5", N, "#,##0", "-1,235"},
      {"123.45", N, "0.00E+00", "1.23E+02"},
      {"100000000000", N, "general", "1E+11"},
      {"1234", N, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))", " 1,234 "},
      {"-1234", N, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))", " (1,234)"},
      {"1.5", N, "0.0#", "1.5"},
      {"1.256", N, "0.0#", "1.26"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, ZeroUsesTheThirdSection) {
  const FormatCase cases[] = {
      {"0", N, R"(0.00;-0.00;"zero")", "zero"},
      {"0", N, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))", " - "},
      {"0", N, R"(_(* #,##0.00_);_(* \(#,##0.00\);_(* "-"??_);_(@_))", " -   "},
      {"0.001", N, R"(0.00;-0.00;"zero")", "0.00"},  // only a value equal to zero
      {"0", N, "0.00;-0.00", "0.00"},                // two sections: the first
      {"0", N, R"(0;-0;@)", "0"},                    // a text third section is no zero section
      {"-0", N, R"(0;-0;"z")", "z"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, DecimalPlaceholders) {
  const FormatCase cases[] = {
      // "?" counts like "#" and shows a space where there is no digit.
      {"1.5", N, "??.??", " 1.5 "},
      {"1.23456", N, "0.00??", "1.2346"},
      {"1.2", N, "0.0??", "1.2  "},
      // "#" after the point drops zeros beyond the "0" placeholders; the point stays.
      {"3.001", N, "0.0#", "3.0"},
      {"3.001", N, "#.##", "3."},
      {"0.5", N, "#.##", ".5"},
      {"0.5", N, ".00", ".50"},
      {"12.5", N, ".00", "12.50"},
      {"1.05", N, "0.0#", "1.05"},
      {"2.5", N, "0.", "3"},  // a point without decimals is not shown
      // Half away from zero on the value's decimal digits.
      {"2.5", N, "0", "3"},
      {"-2.5", N, "0", "-3"},
      {"1.005", N, "0.00", "1.01"},
      {"2.675", N, "0.00", "2.68"},
      {"0.995", N, "0.00", "1.00"},
      {"9.995", N, "0.00", "10.00"},
      {"-0.4", N, "0", "-0"},  // a negative value that rounds to zero keeps its sign
      {"0.004", N, "0.00", "0.00"},
      {"0.005", N, "0.00", "0.01"},
      {"123.456", N, "0.000000", "123.456000"},
      {"1e-7", N, "0.00", "0.00"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, IntegerPlaceholdersAndLiterals) {
  const FormatCase cases[] = {
      {"0", N, "#,##0", "0"},
      {"0", N, "#", ""},
      {"42", N, "00000", "00042"},
      {"42", N, "???0", "  42"},
      {"123456789", N, "000-00-0000", "123-45-6789"},
      {"5551234567", N, "(###) ###-####", "(555) 123-4567"},
      {"1234567", N, "#,##0", "1,234,567"},
      {"1234567.891", N, "#,##0.00", "1,234,567.89"},
      {"123", N, "#,##0", "123"},
      {"1234", N, "#,###", "1,234"},
      {"1234567", N, "#,##0,", "1,235"},  // a trailing comma scales by 1000
      {"1234567890", N, "#,##0.0,,", "1,234.6"},
      {"1e20", N, "#,##0", "100,000,000,000,000,000,000"},
      {"1234.5", N, R"("$"#,##0.00)", "$1,234.50"},
      {"5", N, R"(\$0)", "$5"},
      {"5", N, R"(0 "units")", "5 units"},
      {"5", N, R"(0\ \k\g)", "5 kg"},
      {"-5", N, R"("$"0)", "-$5"},
      {"5", N, "+0;-0", "+5"},
      {"5", N, R"("fixed")", "fixed"},  // literals alone show just the literals
      {"5", N, R"([$€-407]0.00)", "€5.00"},
      {"5", N, R"([$-409]0.00)", "5.00"},
      {"1234", N, "#,##0 ;(#,##0)", "1,234 "},
      {"-1234", N, "#,##0 ;(#,##0)", "(1,234)"},
      {"-1234.5", N, "#,##0.00 ;[red](#,##0.00)", "(1,234.50)"},
      {"5", N, R"(_-0_-)", " 5 "},
      {"5", N, R"(**0)", "5"},
      {"5", N, R"(0*-)", "5"},
      {"-5", N, R"(_(0_))", " -5 "},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

// A section whose placeholders stand together is shown from its texts before and after the
// number; that must show exactly what walking its tokens shows.
TEST(FormatWithCodeTest, ContiguousSectionsShowWhatTheTokenWalkShows) {
  const struct {
    const char* code;
    bool contiguous;  // of the first section
  } codes[] = {
      {"0", true},
      {"0.00", true},
      {"#,##0", true},
      {"#,##0.00;[Red](#,##0.00)", true},
      {"0.00%", true},
      {"0%%", true},
      {"#,##0,", true},
      {R"(0.0,,\ \M)", true},
      {R"(\$#,##0.00_);\(\$#,##0.00\))", true},
      {"??0.0??", true},
      {"#.##", true},
      {".00", true},
      {"#", true},
      {"000000", true},
      {"0,000.#", true},
      {R"(\T\o\t\a\l\ 0.0\ \u)", true},
      {R"(#,###.#? "kg")", true},
      {"0.", true},
      {"?,???", true},
      {"00-00", false},
      {R"(0" "0.0)", false},
      {R"(0.0" "0)", false},
      {"0.0.0", false},
      {R"("no digits")", false},
  };
  const char* values[] = {
      "0",
      "1",
      "-1",
      "0.5",
      "-0.5",
      "0.005",
      "0.0049999",
      "9.995",
      "99.95",
      "999.5",
      "1234.5",
      "-1234.5",
      "999999.995",
      "1000000",
      "12345678901234",
      "1E+15",
      "1.5E+20",
      "1.23456789012345E-7",
      "0.0001",
      "5E-324",
      "123456789012345678901234567890123456789012345678901234567890",
      "1E+61",
      "9.99999999999999E+61",
      "1E+62",
      "1E+63",
      "1E+64",
      "1E+300",
      "-1E+300",
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    NumberFormat format = parseFormatCode(c.code);
    ASSERT_FALSE(format.sections.empty());
    EXPECT_EQ(format.sections[0].contiguous, c.contiguous);
    NumberFormat walked = format;
    for (number_format::Section& section : walked.sections) section.contiguous = false;
    for (const char* value : values) {
      SCOPED_TRACE(value);
      EXPECT_EQ(formatWithParsed(value, N, format, false),
                formatWithParsed(value, N, walked, false));
    }
  }
  // Places beyond the fixed arrays are shown by the token walk: long texts, many decimals.
  NumberFormat many = parseFormatCode(std::string(70, '0') + "." + std::string(70, '0'));
  ASSERT_TRUE(many.sections[0].contiguous);
  EXPECT_EQ(formatWithParsed("1.5", N, many, false),
            std::string(69, '0') + "1.5" + std::string(69, '0'));
  NumberFormat longText = parseFormatCode("\"" + std::string(300, 'x') + "\"0.0");
  ASSERT_TRUE(longText.sections[0].contiguous);
  EXPECT_EQ(formatWithParsed("2.25", N, longText, false), std::string(300, 'x') + "2.3");
}

TEST(FormatWithCodeTest, PercentColoursAndConditions) {
  const FormatCase cases[] = {
      {"0.125", N, "0%", "13%"},
      {"0.05", N, "0.0%", "5.0%"},
      {"1", N, "0%%", "10000%%"},
      {"-0.5", N, "0%", "-50%"},
      {"-1.5", N, "[Red]0.00", "-1.50"},
      {"-3", N, "[Blue]0;[Red]-0", "-3"},
      {"3", N, "[Color10]0;[Red]-0", "3"},
      {"-5", N, "0;(0)", "(5)"},
      {"150", N, R"([>=100]"big";"small")", "big"},
      {"50", N, R"([>=100]"big";"small")", "small"},
      {"-50", N, R"([>=100]"big";[<0]"neg";"mid")", "neg"},
      {"50", N, R"([>=100]"big";[<0]"neg";"mid")", "mid"},
      {"5", N, R"([<10]"low"0;0)", "low5"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, GeneralKeepsElevenCharacters) {
  const FormatCase cases[] = {
      {"12345678901", N, "General", "12345678901"},
      {"123456789012", N, "General", "1.23456789E+11"},
      {"-12345678901", N, "General", "-1.23456789E+10"},  // the sign counts
      {"-1234567890", N, "General", "-1234567890"},
      {"0.1", N, "General", "0.1"},
      {"0.123456789", N, "General", "0.123456789"},
      {"0.1234567891", N, "General", "0.1234567891"},
      {"0.12345678912", N, "General", "0.1234567891"},
      {"0.000012345678", N, "general", "1.2345678E-05"},
      {"1E-3", N, "GENERAL", "0.001"},
      {"0.30000000000000004", N, "General", "0.3"},
      // An eleventh digit of exactly 5 in the text: the double, above or below it, rounds.
      {"0.012345678905", N, "General", "0.01234567891"},
      {"-0.012345678905", N, "General", "-0.01234567891"},
      {"0.042803870125", N, "General", "0.04280387012"},
      {"5", N, R"("n="General)", "n=5"},
      {"-5", N, R"(General;"minus "General)", "minus 5"},
      {"abc", S, "General", "abc"},
      {"  12", S, "General", "  12"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, DatesInBothSystems) {
  const FormatCase cases[] = {
      {"1", N, "mm-dd-yy", "01-01-00"},
      {"59", N, "mm-dd-yy", "02-28-00"},
      {"61", N, "mm-dd-yy", "03-01-00"},
      {"0", N, "d-mmm-yy", "0-Jan-00"},
      {"0.5", N, "yyyy-mm-dd", "1900-01-00"},
      {"45000", N, "yyyy-mm-dd", "2023-03-15"},
      {"45000", N, "dddd, mmmm d, yyyy", "Wednesday, March 15, 2023"},
      {"45000", N, "ddd dd mmm yy", "Wed 15 Mar 23"},
      {"45000", N, "aaa aaaa", "Wed Wednesday"},
      {"45000", N, "mmmmm", "M"},
      {"45000", N, "mmmmmm", "March"},
      {"45000", N, "mmm-yy", "Mar-23"},
      {"45000", N, "d-mmm", "15-Mar"},
      {"45000", N, "yyy", "2023"},
      {"45000", N, "m/d/yy", "3/15/23"},
      {"45000", N, "YYYY-MM-DD", "2023-03-15"},
      {"45000", N, R"(yyyy"年"m"月"d"日")", "2023年3月15日"},
      {"45000", N, R"([$-409]mmmm d, yyyy;@)", "March 15, 2023"},
      {"45000", N, "[Red]dd.mm.yyyy", "15.03.2023"},
      {"1", N, "dddd", "Sunday"},
      {"61", N, "dddd", "Thursday"},
      {"2958465", N, "yyyy-mm-dd", "9999-12-31"},
      // 1904: serial 0 is 1 January 1904, and days count on without exception.
      {"0", N, "yyyy-mm-dd dddd", "1904-01-01 Friday", true},
      {"59", N, "yyyy-mm-dd", "1904-02-29", true},
      {"366", N, "yyyy-mm-dd", "1905-01-01", true},
      {"43538", N, "yyyy-mm-dd", "2023-03-15", true},
      // Not applicable: the value stays.
      {"-1", N, "yyyy-mm-dd", "-1"},
      {"2958466", N, "yyyy-mm-dd", "2958466"},
      {"1e308", N, "[h]:mm", "1E+308"},
      {"45000", N, "yyyy 0.00", "45000"},
      {"45000", N, "d#", "45000"},
      {"-1", N, "0;yyyy", "-1"},
      {"text", S, "yyyy-mm-dd", "text"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, TimesOfDay) {
  const FormatCase cases[] = {
      {"0.5", N, "h:mm AM/PM", "12:00 PM"},
      {"0", N, "h:mm AM/PM", "12:00 AM"},
      {"0.75", N, "h:mm:ss AM/PM", "6:00:00 PM"},
      {"0.25", N, "hh:mm am/pm", "06:00 am"},
      {"0.25", N, "h:mm a/p", "6:00 a"},
      {"0.75", N, "h:mm A/P", "6:00 P"},
      {"0.25", N, "h:mm 上午/下午", "6:00 上午"},
      {"0.75", N, "上午/下午h:mm", "下午6:00"},
      {"0.5", N, "hh:mm", "12:00"},
      {"0.75", N, "hh:mm:ss", "18:00:00"},
      {"45000.75", N, "m/d/yy hh:mm", "3/15/23 18:00"},
      {"45000.75", N, "yyyy-mm-dd h:mm", "2023-03-15 18:00"},
      // "m" is a minute after an hour or before seconds, a month otherwise.
      {"45000.25347222222", N, "h:m", "6:5"},
      {"45000.25347222222", N, "m", "3"},
      {"45000.25347222222", N, "m:s", "5:0"},
      {"45000.25347222222", N, "mm:ss", "05:00"},
      {"45000.25347222222", N, "hh\"h\"mm", "06h05"},
      {"45000.25347222222", N, "mm yyyy hh", "03 2023 06"},
      {"45000.25347222222", N, "hh mmm", "06 Mar"},
      // The time is rounded to the nearest second, half a second up.
      {"0.99999999", N, "hh:mm:ss", "00:00:00"},
      {"45000.99999999", N, "yyyy-mm-dd hh:mm:ss", "2023-03-16 00:00:00"},
      {"0.000005787037037037037", N, "hh:mm:ss", "00:00:01"},  // exactly 0.5 s
      {"0.000005", N, "hh:mm:ss", "00:00:00"},                 // 0.432 s
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, ElapsedTimeAndFractionalSeconds) {
  const FormatCase cases[] = {
      {"1.5", N, "[h]:mm:ss", "36:00:00"},
      {"0.5", N, "[mm]:ss", "720:00"},
      {"0.5", N, "[ss]", "43200"},
      {"0.04236111111111111", N, "[h]:mm", "1:01"},
      {"0.04236111111111111", N, "[hh]:mm", "01:01"},
      {"100.25", N, "[h]", "2406"},
      {"0.99999999", N, "[h]:mm:ss", "24:00:00"},
      // Fractions of a second are cut, and kept only for serials up to 61.
      {"0.000014467592592592592", N, "mm:ss.0", "00:01.2"},  // 1.25 s
      {"0.000014467592592592592", N, "mm:ss.00", "00:01.25"},
      {"0.000014288194444444444", N, "mm:ss.000", "00:01.234"},  // 1.2345 s
      {"0.000014288194444444444", N, "[ss].00", "01.23"},
      {"45000.000014467592592592592", N, "hh:mm:ss.00", "00:00:01.00"},
      {"45000.000018518518518518518", N, "hh:mm:ss", "00:00:02"},  // 1.6 s
      {"45000.000016203703703703704", N, "hh:mm:ss", "00:00:01"},  // 1.4 s
      {"0.000014467592592592592", N, "hh:mm:ss", "00:00:01"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, Fractions) {
  const FormatCase cases[] = {
      {"0.5", N, "# ?/?", " 1/2"},
      {"1.25", N, "# ?/?", "1 1/4"},
      {"-1.25", N, "# ?/?", "-1 1/4"},
      {"5", N, "# ?/?", "5    "},
      {"0", N, "# ?/?", "0    "},
      {"0.333", N, R"(# ??/??)", "  1/3 "},
      {"3.14159", N, R"(# ??/??)", "3  1/7 "},
      {"3.14159", N, R"(# ???/???)", "3  16/113"},
      {"2.5", N, "?/?", "5/2"},
      {"0.75", N, "0 ?/?", "0 3/4"},
      {"1.75", N, "# ?/8", "1 6/8"},
      {"1.1", N, "# ?/8", "1 1/8"},
      {"1.3", N, R"(# ??/16)", "1  5/16"},
      {"0.6", N, "?/10", "6/10"},
      // A fraction that rounds to a whole carries into the whole part.
      {"2.99", N, "# ?/?", "3    "},
      {"2.97", N, "# ?/8", "3    "},
      {"2.999", N, R"(# ??/??)", "3      "},
      {"0.99", N, "# ?/?", "1    "},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, Scientific) {
  const FormatCase cases[] = {
      {"0.00012345", N, "0.00E+00", "1.23E-04"},
      {"0", N, "0.00E+00", "0.00E+00"},
      {"9.999", N, "0.00E+00", "1.00E+01"},
      {"-123.45", N, "0.00E+00", "-1.23E+02"},
      {"1e300", N, "0.00E+00", "1.00E+300"},
      {"1e-300", N, "0.0E+00", "1.0E-300"},
      {"123.45", N, "0.00E-00", "1.23E02"},
      {"0.0123", N, "0.00E-00", "1.23E-02"},
      {"123.45", N, "0.00e+00", "1.23e+02"},
      // Other scientific shapes show the value unchanged.
      {"12345", N, "##0.0E+0", "12345"},
      {"12345", N, "0E+00", "12345"},
      {"12345", N, "0.00E+000", "12345"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, TextSectionsAndTextValues) {
  const FormatCase cases[] = {
      {"abc", S, "@", "abc"},
      {"abc", S, R"("Name: "@)", "Name: abc"},
      {"abc", S, R"(@" "@)", "abc abc"},
      {"abc", S, "0.00", "abc"},
      {"abc", S, R"(0;-0;0;"t:"@)", "t:abc"},
      {"abc", S, R"(0;-0;0;"text")", "text"},  // the fourth section is the text section
      {"abc", S, R"(_(* #,##0_);_(* \(#,##0\);_(* "-"_);_(@_))", " abc "},
      {"abc", S, R"(@;0)", "abc"},
      {"abc", S, R"(0;@)", "abc"},
      {"abc", S, R"("items: "@ hrs)", "items: abc hrs"},  // letters are literal here
      {"abc", S, R"([Red]@)", "abc"},
      {"12", S, "0.00", "12"},  // a string cell never uses a number section
      {"12", S, R"(0;0;0;"s"@)", "s12"},
      {"yes", B, R"("b:"@)", "b:yes"},
      {"#N/A", N, "0.00", "#N/A"},
      {"#N/A", N, R"(0;0;0;"e"@)", "e#N/A"},
      // A number never uses a text section.
      {"5", N, "@", "5"},
      {"5", N, R"("x"@)", "5"},
      {"5", N, R"(@;0)", "5"},
      {"-5", N, R"(0;@)", "-5"},
      {"1E-3", N, "@", "0.001"},
  };
  expectFormats(std::begin(cases), std::end(cases));
}

TEST(FormatWithCodeTest, HostileCodesAndValuesStayBounded) {
  auto repeated = [](const char* piece, int times) {
    std::string code;
    for (int i = 0; i < times; ++i) code += piece;
    return code;
  };
  const std::string manySections = repeated("0.0;", 1000);
  const std::string tooManySections = repeated("0.0;", 10000);
  const std::string hugeCode(1 << 20, '0');
  const std::string paddedCode(100000, '0');
  const std::string hugeLiteral = "\"" + std::string(1 << 20, 'x') + "\"";
  const std::string manyAts(4000, '@');
  const std::string longValue(100000, 'v');
  const std::string manyPercents(4000, '%');

  const FormatCase cases[] = {
      {"5", N, manySections.c_str(), "5.0"},
      {"5", N, tooManySections.c_str(), "5"},  // longer than any format code a program writes
      {"5", N, hugeCode.c_str(), "5"},
      {"5", N, paddedCode.c_str(), "5"},
      {"5", N, hugeLiteral.c_str(), "5"},
      {longValue.c_str(), S, manyAts.c_str(), longValue.c_str()},
      {"1e400", N, "0.00", "1e400"},
      {"NaN", N, "0.00", "NaN"},
      {"inf", N, "0.00", "inf"},
      {"-inf", N, "[h]:mm", "-inf"},
      {"1e308", N, "[h]:mm:ss", "1E+308"},
      {"-45000", N, "yyyy-mm-dd", "-45000"},
      {"1e308", N, "# ?/?", "1E+308"},
      {"1e308", N, "?/?", "1E+308"},
      {"0.5", N, "# ?/????????????????????", "0.5"},  // more denominator digits than fit
      {"0.5", N, "# ?/999999999999999999999", "0.5"},
      {"5", N, "\"unterminated", "unterminated"},
      {"5", N, "0[Red", "5"},
      {"5", N, "0\\", "5"},
      {"5", N, "0_", "5"},
      {"5", N, "0*", "5"},
      {"5", N, "", "5"},
      {"5", N, ";;;", ""},
      {"5", N, "E+", "5"},
      {"5", N, "[<abc]0", "5"},
      {"5", N,
       "\xff\xfe"
       "0",
       "\xff\xfe"
       "5"},
  };
  expectFormats(std::begin(cases), std::end(cases));

  // Long but bounded: the output grows with the code, which is itself bounded.
  std::string zeros(4000, '0');
  EXPECT_EQ(formatWithCode("5", N, zeros, false).size(), 4000u);
  EXPECT_EQ(formatWithCode("5", N, "0." + zeros, false).size(), 4001u + 1);
  EXPECT_EQ(formatWithCode("1e308", N, "0", false).size(), 309u);
  EXPECT_EQ(formatWithCode("1", N, "0" + manyPercents, false).size(), 8001u + 4000u);
  EXPECT_EQ(formatWithCode("1e-300", N, "0." + zeros, false),
            "0." + std::string(299, '0') + "1" + std::string(3700, '0'));
}

Styles parseStyles(const char* xml) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(xml));
  return Styles::fromStyleSheet(document.document_element());
}

TEST(FormatCellValueTest, StyleSelectsTheFormat) {
  Styles styles = parseStyles(R"(<styleSheet>
  <numFmts><numFmt numFmtId="164" formatCode="0.0"/><numFmt numFmtId="10" formatCode="0.000"/></numFmts>
  <cellXfs><xf numFmtId="10"/><xf numFmtId="10"/><xf numFmtId="14"/><xf numFmtId="164"/>
    <xf numFmtId="30"/><xf numFmtId="0"/><xf numFmtId="9"/><xf numFmtId="49"/></cellXfs>
</styleSheet>)");
  const struct {
    const char* value;
    ValueKind kind;
    long long style;
    bool date1904;
    const char* expected;
  } cases[] = {
      {"0.1234", N, 0, false, "0.1234"},  // style 0: unformatted whatever the table says
      {"0.30000000000000004", N, 0, false, "0.3"},
      {"3.0", N, 0, false, "3"},
      {"0.1234", N, 1, false, "0.123"},  // a custom format wins over built-in 10
      {"366", N, 2, false, "12-31-00"},
      {"366", N, 2, true, "01-01-05"},
      {"1.25", N, 3, false, "1.3"},
      {"1.25", N, 4, false, "1.25"},  // East Asian id without definition
      {"100000000000", N, 5, false, "1E+11"},
      {"0.1234", N, 6, false, "12%"},
      {"0.1234", N, 7, false, "0.1234"},
      {"0.1234", N, 99, false, "0.1234"},  // no such cell format
      {"abc", S, 0, false, "abc"},
      {"abc", S, 1, false, "abc"},
      {" 1.0", S, 0, false, " 1.0"},
      {"1.0", S, 6, false, "1.0"},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass uses the cached parsed formats
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.value) + " style " + std::to_string(c.style));
      EXPECT_EQ(formatCellValue(c.value, c.kind, c.style, styles, c.date1904), c.expected);
    }
  }
  Styles none;
  EXPECT_EQ(formatCellValue("1.50", N, 3, none, false), "1.5");
}

}  // namespace
}  // namespace tabulon::workbook
