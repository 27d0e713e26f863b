#pragma once

#include <string>

#include "workbook/number_format/decimal.h"
#include "workbook/number_format/format_code.h"

namespace tabulon::workbook::number_format {

// appendFixedToken for a token of this format's code.
inline void appendFixedToken(std::string& out, const NumberFormat& format, const Token& token) {
  appendFixedToken(out, format.code, token);
}

// Appends the magnitude whose digits are `value` under a number section: rounded to its
// decimal places, scaled by its "%" and trailing commas, laid over its placeholders.
void renderNumber(const NumberFormat& format, const Section& section, const Decimal& value,
                  std::string& out);

// Appends the magnitude whose digits are `d` under a scientific section ("0.00E+00").
void renderScientific(const NumberFormat& format, const Section& section, const Decimal& d,
                      std::string& out);

// Appends a magnitude under a fraction section ("# ?/?", "0/100"); false, with nothing
// appended, when the value is too large to leave a fraction to show.
bool renderFraction(const NumberFormat& format, const Section& section, double value,
                    std::string& out);

}  // namespace tabulon::workbook::number_format
