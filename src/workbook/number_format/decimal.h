#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabulon::workbook::number_format {

// |value| = 0.d1 d2 ... dn * 10^point, digits without trailing zeros; zero has no digits.
struct Decimal {
  char digits[32];
  int count = 0;
  int point = 0;
};

// The decimal digits of |value|: the shortest round-trip digits when `significant` is 0, else
// the exact binary value rounded to that many significant digits (half to even).
Decimal decompose(double value, int significant);

// Appends an exponent's sign ("-" when negative, "+" otherwise when `alwaysSign`) and its
// magnitude in at least two digits: 5 gives "+05", -12 gives "-12".
void appendExponent(std::string& out, int exponent, bool alwaysSign);

// Appends the general form of `value` with `digits` significant digits (clamped to 1..17):
// plain for exponents from -4 to digits - 1, else a mantissa, "E" and a signed exponent.
void appendGeneral(std::string& out, double value, int digits);

// The value of a decimal number text (optional sign, digits with an optional point, optional
// exponent); nothing for other text ("1_000", " 1", "inf", "0x10"), or for a number beyond the
// range of a double (such as 1E400), which stays text.
std::optional<double> parseNumber(std::string_view text);

// True for a text already in its normalised plain form (see normalize) whose length without
// the point, sign included, is below `maxLength`.
bool isShortPlainNumber(std::string_view text, size_t maxLength);

// A numeric text in its displayed form, with its value.
struct Normalized {
  // The input itself when it needs no change, else `storage`; a Normalized is never copied.
  // It may be left to shownText() to write (see `textPending`).
  std::string_view text;
  std::string storage;
  // Whether the text is a decimal number; its value is worked out by number() when asked.
  bool isNumber = false;
  // The digits of the value when the text held them already: at most 15 significant digits
  // are both the shortest round-trip digits and the 15-digit rounding of the double.
  std::optional<Decimal> digits;
  // Set when `text` is the plain form of `digits`, negated when `negative`, not yet written:
  // a number shown by a format section never needs it.
  bool textPending = false;
  // With `digits`, the sign of the value.
  bool negative = false;

  // `text`, written first when it is pending.
  std::string_view shownText();
  // Appends `text` to `out`; a pending text is written there directly.
  void appendShownText(std::string& out) const;
  // The value of a number (isNumber), worked out on the first call.
  double number();
  bool isNegative() { return digits ? negative : number() < 0; }
  bool isZero() { return digits ? digits->count == 0 : number() == 0; }

  // What number() works from: the value itself, or the digits and the text they came from.
  std::optional<double> value;
  std::string_view source;
  bool roundedDigits = false;  // the digits are the text's rounded to 15 significant digits
};

// Fills `result` (which must be fresh) with the displayed form of a stored numeric text: the
// shortest round-trip plain decimal, or the 15-significant-digit general form when that is 16
// characters or more. Text that is no decimal number stays as it is and is no number.
void normalize(std::string_view text, Normalized& result);

// Appends a magnitude with these digits the way the General format shows it, as
// appendGeneralDisplay does, where the digits alone decide it; false, with nothing appended,
// where the value must be rounded from its double.
bool appendGeneralDisplayFromDigits(std::string& out, const Decimal& shortest, bool signShown);

// Appends a magnitude the way the General format shows it: a plain form of fewer than 12
// characters (point removed) as is, a longer one in the general form with 10 significant
// digits. `signShown` counts a "-" written before the magnitude.
void appendGeneralDisplay(std::string& out, double magnitude, const Decimal& shortest,
                          bool signShown);

}  // namespace tabulon::workbook::number_format
