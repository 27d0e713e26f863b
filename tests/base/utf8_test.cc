/*
 * Tests the UTF-8 helpers. decode reads the first sequence of a string_view into a Decoded with
 * valid, codePoint and length in bytes. append adds a code point's encoding to a string.
 * utf16Length counts UTF-16 units. foldCase and equalFold compare text without case by simple
 * folding. The round-trip test ties append and decode together over every scalar value; the other
 * tests are tables checked row by row.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tabulon::utf8 {
namespace {

using namespace std::string_view_literals;

// Rows sit at the smallest and largest value of each encoded length and just outside the surrogate
// range, so an off-by-one in any range check fails a row. Text after the sequence must not change
// the length.
TEST(Utf8Test, DecodesTheFirstSequence) {
  const struct {
    const char* label;
    // A string_view so that the NUL row, written with sv, is one byte long rather than empty.
    std::string_view text;
    uint32_t codePoint;
    size_t length;
  } cases[] = {
      {"ASCII", "Ab", 'A', 1},
      {"NUL", "\x00"sv, 0, 1},
      {"DEL", "\x7f", 0x7F, 1},
      {"smallest two-byte", "\xC2\x80", 0x80, 2},
      {"two bytes, then text", "\xC3\xA9rest", 0xE9, 2},
      {"largest two-byte", "\xDF\xBF", 0x7FF, 2},
      {"smallest three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"euro sign", "\xE2\x82\xAC", 0x20AC, 3},
      {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"above the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"largest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"emoji", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Decoded d = decode(c.text);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.codePoint, c.codePoint);
    EXPECT_EQ(d.length, c.length);
  }
}

// Every rejected form reports length 1, so a caller resumes at the very next byte. Worked case:
// "\xE2\x82\xE2\x82\xAC" fails at its first byte. From the second byte a lone continuation fails
// again. From the third byte the euro sign decodes.
TEST(Utf8Test, InvalidSequencesConsumeOneByte) {
  const struct {
    const char* label;
    std::string_view text;
  } cases[] = {
      {"lone continuation byte", "\x80"},
      {"last continuation byte", "\xBF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong two-byte", "\xC1\xBF"},
      {"overlong three-byte NUL", "\xE0\x80\x80"},
      {"overlong U+07FF", "\xE0\x9F\xBF"},
      {"overlong four-byte NUL", "\xF0\x80\x80\x80"},
      {"overlong U+FFFF", "\xF0\x8F\xBF\xBF"},
      {"first high surrogate", "\xED\xA0\x80"},
      {"last low surrogate", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"five-byte form", "\xF8\x88\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "\xFF"},
      {"truncated two-byte", "\xC3"},
      {"truncated three-byte", "\xE2\x82"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"ASCII for a continuation",
       "\xC3"
       "A"},
      {"second byte not a continuation", "\xE2\x28\xA1"},
      {"last byte not a continuation",
       "\xF0\x9F\x98"
       "A"},
      {"lead byte for a continuation", "\xE2\x82\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Decoded d = decode(c.text);
    EXPECT_FALSE(d.valid);
    // 1u keeps the comparison with the size_t length unsigned.
    EXPECT_EQ(d.length, 1u);
  }
}

// Code points that have no UTF-8 encoding become the three-byte replacement character EF BF BD.
// These are surrogates, values above 0x10FFFF and the all-ones 32-bit value.
TEST(Utf8Test, AppendEncodesEachLengthAndReplacesWhatCannotBeEncoded) {
  const struct {
    uint32_t codePoint;
    std::string_view bytes;
  } cases[] = {
      {0, "\x00"sv},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << c.codePoint);
    // The string starts as "x" so the check also proves append adds after existing content rather
    // than overwriting it.
    std::string out = "x";
    append(out, c.codePoint);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
  }
}

// Covers all 1,112,064 scalar values: 0x110000 code points less the 2048 surrogates.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  std::string out;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Jumps over D800 to DFFF. append would replace those with U+FFFD, so they could never
    // round-trip.
    if (cp == 0xD800) cp = 0xE000;
    out.clear();
    append(out, cp);
    Decoded d = decode(out);
    // ASSERT stops at the first failing code point instead of reporting up to a million failures.
    ASSERT_TRUE(d.valid) << std::hex << cp;
    ASSERT_EQ(d.codePoint, cp);
    // The decoded length must equal the whole encoding, so decode consumed exactly what append
    // wrote.
    ASSERT_EQ(d.length, out.size()) << std::hex << cp;
  }
}

// Code points above U+FFFF count 2 (a surrogate pair), other valid ones 1, and each byte decode
// rejects counts 1. Worked cases: "\xE2\x82" gives 1 + 1 = 2, and "\xF0\x9F\x98" then "a" gives 1
// + 1 + 1 + 1 = 4.
TEST(Utf8Test, Utf16LengthCountsSurrogatePairsAndInvalidBytes) {
  const struct {
    const char* label;
    std::string_view text;
    size_t units;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 3},
      {"two-byte", "caf\xC3\xA9", 4},
      {"three-byte", "\xE2\x82\xAC", 1},
      {"largest BMP", "\xEF\xBF\xBF", 1},
      {"beyond the BMP", "\xF0\x9F\x98\x80", 2},
      {"largest code point", "\xF4\x8F\xBF\xBF", 2},
      {"mixed",
       "a\xF0\x9F\x98\x80"
       "b\xE2\x82\xAC",
       5},
      {"invalid byte", "\xFF", 1},
      {"truncated sequence", "\xE2\x82", 2},
      {"truncated four-byte then text",
       "\xF0\x9F\x98"
       "a",
       4},
      {"encoded surrogate", "\xED\xA0\x80", 3},
      {"overlong", "\xC0\xAF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf16Length(c.text), c.units);
  }
}

// Each code point folds to exactly one code point. ß is kept because its folding is two letters.
// Anything without a simple folding comes back unchanged, including the out-of-range value
// 0x110000.
TEST(Utf8Test, FoldCaseUsesSimpleFolding) {
  const struct {
    uint32_t codePoint;
    uint32_t folded;
  } cases[] = {
      {'A', 'a'},         {'Z', 'z'},           {'a', 'a'},   {'@', '@'},
      {'[', '['},         {'0', '0'},           {0xC9, 0xE9},  // É
      {0xE9, 0xE9},                                            // é
      {0xDF, 0xDF},        // ß folds only to "ss", a full folding
      {0x1E9E, 0xDF},      // capital sharp s
      {0x130, 0x130},      // dotted capital I has no simple folding
      {0x17F, 's'},        // long s
      {0x3A3, 0x3C3},      // capital sigma
      {0x3C2, 0x3C3},      // final sigma
      {0x212A, 'k'},       // Kelvin sign
      {0x212B, 0xE5},      // Angstrom sign
      {0x10400, 0x10428},  // Deseret, beyond the BMP
      {0x1F600, 0x1F600}, {0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "U+" << c.codePoint);
    EXPECT_EQ(foldCase(c.codePoint), c.folded);
  }
}

// Both strings are compared code point by code point after folding, so byte lengths may differ:
// the Kelvin sign is three bytes against the one of "K". An invalid byte only equals the same
// byte, and never the valid code point of that number.
TEST(Utf8Test, EqualFoldComparesFoldedCodePointsAndInvalidBytesExactly) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Sheet1", "SHEET1", true},
      {"Sheet1", "Sheet2", false},
      {"Sheet", "Sheet1", false},
      {"Sheet1", "Sheet", false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},                // ÉTÉ, été
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", true},  // ΣΑΣ, σας
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", false},  // no full folding
      {"\xE2\x84\xAA"
       "elvin",
       "KELVIN", true},         // different lengths
      {"\xC5\xBF", "S", true},  // long s
      {"\xFF", "\xFF", true},
      {"A\xFF", "a\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xC3\xBF", false},  // an invalid byte is not the code point of its value
      {"\xC3", "\xC3\xA9", false},
      {"\xC3"
       "a",
       "\xC3"
       "A",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    // Each row runs in both orders, so the comparison must give the same answer whichever string
    // comes first.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace tabulon::utf8
