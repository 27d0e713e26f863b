#include "workbook/number_format.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "workbook/number_format/date_render.h"
#include "workbook/number_format/decimal.h"
#include "workbook/number_format/number_render.h"
#include "workbook/styles.h"

namespace tabulon::workbook {
namespace number_format {
namespace {

// A text section repeats the value once per "@"; beyond this size the value shows unformatted.
constexpr size_t kMaxTextSectionBytes = 1 << 20;

// Appends a text section's body: the value at each "@", and the section's literal text.
void renderText(const NumberFormat& format, const Section& section, std::string_view value,
                std::string& out) {
  for (const Token& token : section.tokens) {
    if (token.kind == TokenKind::kAt) {
      out += value;
    } else {
      appendFixedToken(out, format, token);
    }
  }
}

// The first text section, which shows values that are no numbers.
const Section* textSection(const NumberFormat& format) {
  for (const Section& section : format.sections) {
    if (section.kind == SectionKind::kText) return &section;
  }
  return nullptr;
}

// The section for a number and whether the value's sign shows as a leading "-". The value
// itself is worked out only for conditions.
const Section* numberSection(const NumberFormat& format, Normalized& number, bool* showSign) {
  const std::vector<Section>& sections = format.sections;
  size_t count = sections.size();
  *showSign = false;
  auto usable = [&](size_t i) { return i < count && sections[i].kind != SectionKind::kText; };
  bool conditional =
      sections[0].condition.has_value() || (count > 1 && sections[1].condition.has_value());
  if (conditional) {
    const double value = number.number();
    for (size_t i = 0; i < std::min<size_t>(count, 2); ++i) {
      const std::optional<Condition>& condition = sections[i].condition;
      bool chosen = condition ? condition->matches(value) : (i == 1 || value >= 0);
      if (!chosen) continue;
      if (!usable(i)) return nullptr;
      *showSign = value < 0 && i != 1;
      return &sections[i];
    }
    if (!usable(2)) return nullptr;
    *showSign = value < 0;
    return &sections[2];
  }
  const bool negative = number.isNegative();
  if (negative && usable(1)) return &sections[1];
  if (count >= 3 && usable(2) && number.isZero()) return &sections[2];
  if (!usable(0)) return nullptr;
  *showSign = negative;
  return &sections[0];
}

// Renders a section's body for the number's magnitude; false when the section cannot show it.
// Sections that show digits take the number's own where it has them; the others, and General
// where the digits do not decide, take its value.
bool renderSection(const NumberFormat& format, const Section& section, Normalized& number,
                   bool showSign, bool date1904, std::string& out) {
  if (showSign && section.kind != SectionKind::kDate) out += '-';
  const std::optional<Decimal>& digits = number.digits;
  switch (section.kind) {
    case SectionKind::kGeneral:
      for (const Token& token : section.tokens) {
        if (token.kind != TokenKind::kGeneral) {
          appendFixedToken(out, format, token);
        } else if (!digits || !appendGeneralDisplayFromDigits(out, *digits, showSign)) {
          const double magnitude = std::fabs(number.number());
          appendGeneralDisplay(out, magnitude, digits ? *digits : decompose(magnitude, 0),
                               showSign);
        }
      }
      return true;
    case SectionKind::kNumber:
      renderNumber(format, section, digits ? *digits : decompose(std::fabs(number.number()), 15),
                   out);
      return true;
    case SectionKind::kScientific:
      renderScientific(format, section,
                       digits ? *digits : decompose(std::fabs(number.number()), 15), out);
      return true;
    case SectionKind::kFraction:
      return renderFraction(format, section, std::fabs(number.number()), out);
    case SectionKind::kDate:
      if (showSign) return false;  // a negative value is no date
      return renderDate(format, section, number.number(), date1904, out);
    case SectionKind::kText:
    case SectionKind::kUnchanged:
      return false;
  }
  return false;
}

// Appends the displayed text of a normalised value under a parsed format to `out`.
void apply(const NumberFormat& format, Normalized& normalized, ValueKind kind, bool date1904,
           std::string& out) {
  const size_t start = out.size();
  // Shows the value as it is, in place of whatever a section had begun to write.
  auto unformatted = [&] {
    out.resize(start);
    normalized.appendShownText(out);
  };
  if (!format.applicable || format.sections.empty()) return unformatted();
  if (kind != ValueKind::kNumber || !normalized.isNumber) {
    const Section* section = textSection(format);
    if (section == nullptr) return unformatted();
    size_t ats = 0;
    for (const Token& token : section->tokens) ats += token.kind == TokenKind::kAt;
    if (ats > 1 && normalized.shownText().size() * ats > kMaxTextSectionBytes) return unformatted();
    if (section->alignStart) out += ' ';
    renderText(format, *section, normalized.shownText(), out);
    if (section->alignEnd) out += ' ';
    return;
  }
  bool showSign = false;
  const Section* section = numberSection(format, normalized, &showSign);
  if (section == nullptr) return unformatted();
  if (section->alignStart) out += ' ';
  if (!renderSection(format, *section, normalized, showSign, date1904, out)) {
    return unformatted();
  }
  if (section->alignEnd) out += ' ';
}

}  // namespace
}  // namespace number_format

using number_format::Normalized;

std::string normalizeNumber(std::string_view text) {
  Normalized normalized;
  number_format::normalize(text, normalized);
  return std::string(normalized.shownText());
}

std::string generalForm(double value, int digits) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value < 0 ? "-Inf" : "+Inf";
  std::string out;
  number_format::appendGeneral(out, value == 0 ? 0 : value, digits);
  return out;
}

std::string formatWithParsed(std::string_view value, ValueKind kind, const NumberFormat& format,
                             bool date1904) {
  std::string out;
  appendFormatted(out, value, kind, &format, date1904);
  return out;
}

std::string formatWithCode(std::string_view value, ValueKind kind, std::string_view code,
                           bool date1904) {
  NumberFormat format = parseFormatCode(code);
  return formatWithParsed(value, kind, format, date1904);
}

void appendFormatted(std::string& out, std::string_view value, ValueKind kind,
                     const NumberFormat* format, bool date1904) {
  Normalized normalized;
  if (kind == ValueKind::kNumber) {
    number_format::normalize(value, normalized);
  } else {
    normalized.text = value;
  }
  if (format == nullptr) {
    normalized.appendShownText(out);
    return;
  }
  number_format::apply(*format, normalized, kind, date1904, out);
}

StoredView storedView(const NumberFormat* format) {
  // Unformatted: a number in its normalised form, anything else as it is.
  if (format == nullptr || !format->applicable || format->sections.empty()) {
    return {true, SIZE_MAX};
  }
  StoredView view;
  view.strings = number_format::textSection(*format) == nullptr;
  // Only the plain General format shows a number as it is stored, and only a short one.
  const std::vector<number_format::Section>& sections = format->sections;
  const number_format::Section& first = sections[0];
  if (sections.size() == 1 && first.kind == number_format::SectionKind::kGeneral &&
      !first.condition && !first.alignStart && !first.alignEnd && first.tokens.size() == 1 &&
      first.tokens[0].kind == number_format::TokenKind::kGeneral) {
    view.numberLength = 12;
  }
  return view;
}

bool showsAsStored(std::string_view value, ValueKind kind, const StoredView& view) {
  if (kind != ValueKind::kNumber) return view.strings;
  return view.numberLength != 0 && !value.empty() &&
         number_format::isShortPlainNumber(value, view.numberLength);
}

bool showsAsStored(std::string_view value, ValueKind kind, const NumberFormat* format) {
  return showsAsStored(value, kind, storedView(format));
}

std::string formatCellValue(std::string_view value, ValueKind kind, long long styleIndex,
                            const Styles& styles, bool date1904) {
  std::string out;
  appendFormatted(out, value, kind, styles.numberFormatForStyle(styleIndex), date1904);
  return out;
}

}  // namespace tabulon::workbook
