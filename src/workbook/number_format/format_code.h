#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabulon::workbook {
namespace number_format {

enum class TokenKind : uint8_t {
  kLiteral,  // code[offset, offset + length)
  kDigit,    // ch: '0', '#' or '?'
  kPoint,
  kComma,  // length 0 in number sections: it groups or scales there and shows nothing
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
  kAmPm,  // code[offset, offset + length), "/" at offset + count
  kElapsedHour,
  kElapsedMinute,
  kElapsedSecond,
  kFractionSecond,  // count: digits
};

struct Token {
  TokenKind kind;
  char ch = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// What a section shows a value as; kUnchanged sections show the value unformatted.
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

// A bracketed condition such as "[>=100]".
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

// One ";"-separated part of a format code, with the layout its renderer needs.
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
  std::vector<char> integerSlots;
  std::vector<char> decimalSlots;
  // A number section whose placeholders stand together (integer placeholders, the point and
  // decimal placeholders, with only grouping and scaling commas among them) shows the text of
  // its other tokens before and after the number, which is worked out once here.
  bool contiguous = false;
  std::string textBefore;
  std::string textAfter;

  // Fractions: token indices of the numerator run and the end of the denominator.
  size_t numeratorBegin = 0;
  size_t denominatorEnd = 0;  // one past the denominator's tokens
  int denominatorDigits = 0;  // "?" placeholders after the slash
  long long fixedDenominator = 0;
  int numeratorWidth = 0;
  char numeratorPad = ' ';
  bool hasWhole = false;

  // Scientific codes.
  size_t exponentIndex = 0;

  // Dates and times.
  bool twelveHour = false;
  int fractionDigits = 0;
};

// Appends a token that shows the same in every section: literal text (and a comma, which
// shows as written unless it was read as grouping or scaling), "%", "/" and ".". Tokens that
// stand for part of the value append nothing.
inline void appendFixedToken(std::string& out, std::string_view code, const Token& token) {
  switch (token.kind) {
    case TokenKind::kLiteral:
    case TokenKind::kComma:
      out.append(code.substr(token.offset, token.length));
      break;
    case TokenKind::kPercent:
      out += '%';
      break;
    case TokenKind::kSlash:
      out += '/';
      break;
    case TokenKind::kPoint:
      out += '.';
      break;
    default:
      break;
  }
}

}  // namespace number_format

// A format code parsed once, to be applied to many values. Sections are typed by position:
// positive, negative, zero, text; only the first four are kept.
class NumberFormat {
 public:
  std::string code;  // trimmed; tokens point into it
  std::vector<number_format::Section> sections;
  size_t sectionCount = 0;  // as written, past the four that are kept
  bool applicable = true;   // false for an empty or oversized code: values show unformatted
};

// Parses a format code; never fails (what cannot be applied shows values unformatted).
NumberFormat parseFormatCode(std::string_view code);

// Parses a format code for repeated use, as parseFormatCode does.
std::shared_ptr<const NumberFormat> parseNumberFormat(std::string_view code);

}  // namespace tabulon::workbook
