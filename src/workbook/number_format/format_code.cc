/*
 * Parses a spreadsheet number format code into a NumberFormat of up to four typed sections.
 * parseFormatCode trims and bounds the code, stores its own copy, and splitSections cuts that copy
 * at unquoted semicolons. Each section is tokenized against the stored copy, since tokens record
 * byte offsets into it rather than text. parseSection then types the section: any date or time
 * token sends it to classifyDate, otherwise a General token makes it General, otherwise
 * classifyNumber reads a number, fraction or scientific layout. Shapes these functions do not
 * handle mark the section kUnchanged, and the fourth section or any section holding an unquoted
 * "@" is read in text mode.
 */
#include "workbook/number_format/format_code.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "workbook/number_format/decimal.h"

namespace tabulon::workbook {
namespace number_format {
namespace {

// Sections past the fourth are counted but not kept.
constexpr size_t kMaxSections = 4;

// Spreadsheet programs accept format codes of 255 characters; a code far beyond that is
// hostile, and applying it could turn every cell into megabytes of text.
constexpr size_t kMaxFormatCodeBytes = 4096;
// Fraction denominators stay below 10^digits; more digits would overflow 64 bits.
constexpr int kMaxDenominatorDigits = 15;

// Lowers only the text's ASCII capitals, so `word` must be given in lower case; a word that would
// run past the text's end never matches.
bool equalsIgnoreCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// ASCII-only lowering; the bytes of multibyte UTF-8 characters pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of the UTF-8 character at `at` (an invalid byte counts as one).
size_t characterLength(std::string_view code, size_t at) {
  return utf8::decode(code.substr(at)).length;
}

// Splits a code at ";" outside quotes, escapes, brackets and the character after "_" or "*".
std::vector<std::pair<size_t, size_t>> splitSections(std::string_view code, size_t* total) {
  // `*total` counts every section, one more than the separating semicolons, so "0;-0;;@;x" gives 5
  // while only the first four ranges are returned; the empty third section there is kept as an
  // empty range.
  std::vector<std::pair<size_t, size_t>> sections;
  size_t start = 0;
  size_t i = 0;
  *total = 1;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      // An unclosed quote swallows the rest of the code, so no later ";" can split it.
      i = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, "_" or "*" is skipped whole, so a multibyte character or
      // a ";" there never splits; at the code's end only the marker itself is skipped.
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
  // The last section runs to the code's end; past the fourth it is counted above but dropped.
  if (sections.size() < kMaxSections) sections.emplace_back(start, code.size());
  return sections;
}

// Whether code[begin, end) holds an "@" outside quotes, escapes and brackets.
bool containsAt(std::string_view code, size_t begin, size_t end) {
  size_t i = begin;
  while (i < end) {
    char c = code[i];
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      // A quote or bracket that closes at or past `end` stops the scan at `end`, so the search
      // never reads into the next section.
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

bool isColorName(std::string_view name) {
  static constexpr std::string_view kColors[] = {"black",   "blue", "cyan",  "green",
                                                 "magenta", "red",  "white", "yellow"};
  for (std::string_view color : kColors) {
    if (name.size() == color.size() && equalsIgnoreCase(name, 0, color)) return true;
  }
  // Besides the eight names, "color" followed by one or more ASCII digits matches in any case,
  // such as "Color10"; "color" alone does not.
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
  // A condition: "[>=100]" reads kGreaterEqual and 100, while a bare "=" keeps kEqual with a
  // one-byte operator. An operand that parseNumber rejects sets no condition, but the bracket is
  // still consumed.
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
  if (first == '$') {
    size_t dash = inner.find('-');
    // The currency text runs from just after "$" to the first "-": for "[$abc-1]" inner is
    // "$abc-1", dash is 4, length is 3, and the literal starts at open + 2 and reads "abc".
    size_t length = (dash == std::string_view::npos ? inner.size() : dash) - 1;
    if (length > 0) {
      section.tokens.push_back({TokenKind::kLiteral, 0, 0, static_cast<uint32_t>(open + 2),
                                static_cast<uint32_t>(length)});
    }
    return;
  }
  // Text sections take no elapsed-time tokens; such a bracket just shows nothing.
  if (textMode) return;
  char letter = lower(first);
  // Elapsed time needs one letter repeated throughout, in any case: "[hh]" gives kElapsedHour with
  // count 2, while "[hm]" is ignored.
  if ((letter == 'h' || letter == 'm' || letter == 's') &&
      std::all_of(inner.begin(), inner.end(), [&](char c) { return lower(c) == letter; })) {
    TokenKind kind = letter == 'h'   ? TokenKind::kElapsedHour
                     : letter == 'm' ? TokenKind::kElapsedMinute
                                     : TokenKind::kElapsedSecond;
    section.tokens.push_back({kind, 0, static_cast<uint32_t>(inner.size()), 0, 0});
  }
}

// Counts a run of `letter` from `at`, stopping at `end`; `letter` must be lower case, since only
// the code side is lowered.
uint32_t runLength(std::string_view code, size_t at, size_t end, char letter) {
  size_t i = at;
  while (i < end && lower(code[i]) == letter) ++i;
  return static_cast<uint32_t>(i - at);
}

// Reads the tokens of code[begin, end). In a text section "@" and "0" stand for the value and
// every other character outside quotes, escapes, "_", "*" and brackets is literal text.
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
    if (c == '"') {
      size_t close = code.find('"', i + 1);
      // A missing closing quote makes the literal run to the section's end.
      if (close == std::string_view::npos || close > end) close = end;
      if (close > i + 1) literal(i + 1, close - i - 1);
      i = std::min(end, close + 1);
    } else if (c == '\\') {
      if (i + 1 < end) {
        // The escaped character is clipped to the section, so a character straddling `end` never
        // leaks into the next section's text.
        size_t length = std::min(characterLength(code, i + 1), end - i - 1);
        literal(i + 1, length);
        i += 1 + length;
      } else {
        ++i;
      }
    } else if (c == '_' || c == '*') {
      // "_" adds an align token only when a character follows it; "*" adds nothing. Both consume
      // the following character.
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
      // In text mode a "0" stands for the value just like "@"; every other character becomes a
      // one-character literal.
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
      tokens.push_back({TokenKind::kGeneral, 0, 0, 0, 0});
      i += 7;
    } else if (l == 'e' && i + 1 < end && (code[i + 1] == '+' || code[i + 1] == '-')) {
      tokens.push_back({TokenKind::kExponent, code[i + 1], 0, static_cast<uint32_t>(i), 1});
      i += 2;
    } else if (l == 'a' && equalsIgnoreCase(code.substr(0, end), i, "am/pm")) {
      tokens.push_back({TokenKind::kAmPm, 0, 2, static_cast<uint32_t>(i), 5});
      i += 5;
    } else if (l == 'a' && equalsIgnoreCase(code.substr(0, end), i, "a/p")) {
      tokens.push_back({TokenKind::kAmPm, 0, 1, static_cast<uint32_t>(i), 3});
      i += 3;
    } else if (code.substr(i, end - i).substr(0, 13) ==
               "\xE4\xB8\x8A\xE5\x8D\x88/"
               "\xE4\xB8\x8B\xE5\x8D\x88") {
      // This fixed 13-byte sequence, matched byte for byte, gives an AM/PM token of count 6 that
      // covers all 13 bytes.
      tokens.push_back({TokenKind::kAmPm, 0, 6, static_cast<uint32_t>(i), 13});
      i += 13;
    } else if (l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's' || l == 'e' || l == 'g' ||
               (l == 'a' && runLength(code, i, end, 'a') >= 3)) {
      // A run of one letter in any case is one token counting the run: "yyyy" gives kYear with
      // count 4. An "a" run counts only at three or more and becomes a weekday of count 3 or 4;
      // shorter runs fall to the literal branch. Any "e" run becomes a year of count 4.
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
      // The index advances by the real run length, which can differ from the adjusted count.
      i += runLength(code, i, end, l);
    } else {
      size_t length = std::min(characterLength(code, i), end - i);
      literal(i, length);
      i += length;
    }
  }
}

// kMinute is listed although tokenize never emits it; classifyDate produces it from month tokens.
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
  // Era tokens are passed over as well, so they never decide between month and minute.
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
    // "ss.00" and "[ss].0" each become one fraction-of-seconds token; a point anywhere else is
    // kept as is, and the digit placeholders after it then make the section kUnchanged.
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
      // fractionDigits keeps the widest seconds fraction in the section.
      section.fractionDigits = std::max(section.fractionDigits, static_cast<int>(digits));
      continue;
    }
    // Returning here leaves `tokens` unfiltered; only the kind records that the section is not
    // applied.
    if (token.kind == TokenKind::kDigit || token.kind == TokenKind::kPercent ||
        token.kind == TokenKind::kExponent || token.kind == TokenKind::kGeneral) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    if (token.kind == TokenKind::kAmPm) section.twelveHour = true;
    kept.push_back(token);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    // Only "m" and "mm" can become minutes; "mmm" and longer runs stay months.
    if (kept[i].kind != TokenKind::kMonth || kept[i].count > 2) continue;
    bool minute = false;
    // Walks back from i - 1 to the nearest clock or calendar token, passing over literals, era and
    // AM/PM: "h:mm" makes mm a minute, while "yyyy-mm" keeps it a month.
    for (size_t j = i; j-- > 0;) {
      if (!isClockOrCalendarToken(kept[j].kind)) continue;
      TokenKind before = kept[j].kind;
      minute = before == TokenKind::kHour || before == TokenKind::kSecond ||
               before == TokenKind::kElapsedHour || before == TokenKind::kElapsedMinute ||
               before == TokenKind::kElapsedSecond;
      break;
    }
    if (!minute) {
      // Failing that, the next such token decides: "mm:ss" reads minutes, "mm/dd" reads a month.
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

// Sets a number section's contiguous layout when its placeholders and point stand together.
void findContiguousLayout(std::string_view code, Section& section) {
  const std::vector<Token>& tokens = section.tokens;
  auto placesNumber = [&](size_t i) {
    // The point counts as part of the number even with no placeholder beside it.
    return tokens[i].kind == TokenKind::kDigit || i == section.pointIndex;
  };
  size_t first = 0;
  while (first < tokens.size() && !placesNumber(first)) ++first;
  if (first == tokens.size()) return;
  size_t last = tokens.size() - 1;
  while (!placesNumber(last)) --last;
  for (size_t i = first; i <= last; ++i) {
    // Grouping and scaling commas got length 0 in classifyNumber and may sit inside the run; a
    // literal comma or any other token breaks it and leaves contiguous false.
    bool silentComma = tokens[i].kind == TokenKind::kComma && tokens[i].length == 0;
    if (!placesNumber(i) && !silentComma) return;
  }
  // Tokens outside the run become fixed text before and after the number.
  for (size_t i = 0; i < first; ++i) appendFixedToken(section.textBefore, code, tokens[i]);
  for (size_t i = last + 1; i < tokens.size(); ++i) {
    appendFixedToken(section.textAfter, code, tokens[i]);
  }
  section.contiguous = true;
}

// Reads the placeholder layout of a number, fraction or scientific section.
void classifyNumber(std::string_view code, Section& section) {
  std::vector<Token>& tokens = section.tokens;
  size_t slash = SIZE_MAX;
  size_t exponent = SIZE_MAX;
  for (size_t i = 0; i < tokens.size(); ++i) {
    TokenKind kind = tokens[i].kind;
    if (kind == TokenKind::kPercent) ++section.percentCount;
    if (kind == TokenKind::kPoint && section.pointIndex == SIZE_MAX) section.pointIndex = i;
    if (kind == TokenKind::kExponent && exponent == SIZE_MAX) exponent = i;
    // Only the first point and first exponent count, and a slash counts only straight after a
    // digit placeholder, so a slash after a literal stays an ordinary token.
    if (kind == TokenKind::kSlash && slash == SIZE_MAX && i > 0 &&
        tokens[i - 1].kind == TokenKind::kDigit) {
      slash = i;
    }
  }
  size_t numberEnd = std::min(exponent, tokens.size());

  if (exponent != SIZE_MAX) {
    size_t exponentDigits = 0;
    // Counts every digit placeholder after the exponent, wherever it stands: "0.0E+00" gives 2,
    // while "0.0E+0" gives 1 and is left kUnchanged.
    for (size_t i = exponent + 1; i < tokens.size(); ++i) {
      if (tokens[i].kind == TokenKind::kDigit) ++exponentDigits;
    }
    // Only the mantissa-with-point, two-digit-exponent shape ("0.00E+00") is applied.
    if (section.pointIndex > exponent || exponentDigits != 2 || slash != SIZE_MAX) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    // A scientific section goes on to the integer and decimal reading below, bounded by numberEnd,
    // but keeps its kind.
    section.kind = SectionKind::kScientific;
    section.exponentIndex = exponent;
  }

  if (slash != SIZE_MAX && exponent == SIZE_MAX) {
    // A fraction with a point is not applied.
    if (section.pointIndex != SIZE_MAX) {
      section.kind = SectionKind::kUnchanged;
      return;
    }
    size_t begin = slash;
    while (begin > 0 && tokens[begin - 1].kind == TokenKind::kDigit) --begin;
    section.numeratorBegin = begin;
    section.numeratorWidth = static_cast<int>(slash - begin);
    // "0" pads the numerator with zeros, "?" with spaces and "#" with nothing (0).
    section.numeratorPad = tokens[begin].ch == '0' ? '0' : tokens[begin].ch == '?' ? ' ' : 0;
    size_t i = slash + 1;
    // A literal digit 1-9 right after the slash fixes the denominator: "?/16" reads 1 then 6 for
    // 16. Literal digits and "0" placeholders extend it until it reaches 10^12, so at most 13
    // digits are read.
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
    // denominatorEnd is one past the last denominator token, fixed or placeholder.
    section.denominatorEnd = i;
    // Only placeholders before the numerator make whole-number slots; placeholders after the
    // denominator are ignored.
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
  // integerEnd stops at the point or the exponent, whichever comes first; with neither it is the
  // token count.
  size_t lastIntegerDigit = SIZE_MAX;
  for (size_t i = 0; i < integerEnd; ++i) {
    if (tokens[i].kind == TokenKind::kDigit) {
      section.integerSlots.push_back(tokens[i].ch);
      lastIntegerDigit = i;
    }
  }
  for (size_t i = 0; i < integerEnd; ++i) {
    if (tokens[i].kind != TokenKind::kComma) continue;
    // A comma with no digit placeholder before it stays a literal comma; one before the last
    // integer placeholder turns on grouping ("#,##0"); one after it counts as a thousands scale
    // ("0,"). Grouping and scaling commas get length 0.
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
  // Decimal slots are the placeholders after the point up to the exponent; lastDigit moves to the
  // last of them, or stays at the last integer placeholder.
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
    // Every comma in the decimal part gets length 0, but only those past the last placeholder
    // scale: "#,##0.0,," has grouping on and scaleCommas 2.
    tokens[i].length = 0;
  }
  // Scientific sections skip the contiguous layout.
  if (section.kind != SectionKind::kScientific) {
    section.kind = SectionKind::kNumber;
    findContiguousLayout(code, section);
  }
}

// Reads the section code[begin, end) and types it by its tokens: date-time, General, or a
// number layout; a text section stays text.
Section parseSection(std::string_view code, size_t begin, size_t end, bool textMode) {
  Section section;
  tokenize(code, begin, end, textMode, section);
  std::vector<Token>& tokens = section.tokens;
  // A leading or trailing "_" is recorded for alignment; its token stays in the list.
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
  // Any date or time token makes a date section even beside General or digit placeholders, which
  // classifyDate then marks kUnchanged.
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
}  // namespace number_format

NumberFormat parseFormatCode(std::string_view code) {
  NumberFormat format;
  // Leading and trailing spaces, tabs and line breaks are dropped before the length check, so "
  // 0.00 " parses as "0.00".
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t' || code.front() == '\n' ||
                           code.front() == '\r')) {
    code.remove_prefix(1);
  }
  while (!code.empty() && (code.back() == ' ' || code.back() == '\t' || code.back() == '\n' ||
                           code.back() == '\r')) {
    code.remove_suffix(1);
  }
  // An empty code, or one over 4096 bytes, returns with applicable false and nothing else read.
  if (code.empty() || code.size() > number_format::kMaxFormatCodeBytes) {
    format.applicable = false;
    return format;
  }
  // Sections and tokens hold offsets into format.code, so the code is stored first and every later
  // step reads that stored copy.
  format.code.assign(code);
  for (auto [begin, end] : number_format::splitSections(format.code, &format.sectionCount)) {
    // The fourth section (index 3) is always text, as is any section with an unquoted "@": in
    // "0;-0;0;x" the "x" section is text.
    bool text = format.sections.size() == 3 || number_format::containsAt(format.code, begin, end);
    format.sections.push_back(number_format::parseSection(format.code, begin, end, text));
  }
  return format;
}

std::shared_ptr<const NumberFormat> parseNumberFormat(std::string_view code) {
  // Wraps the parsed format in a shared immutable object; an inapplicable code still yields one.
  return std::make_shared<const NumberFormat>(parseFormatCode(code));
}

}  // namespace tabulon::workbook
