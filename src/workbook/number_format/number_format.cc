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

// The section for a number and whether the value's sign shows as a leading "-".
const Section* numberSection(const NumberFormat& format, double value, bool* showSign) {
  const std::vector<Section>& sections = format.sections;
  size_t count = sections.size();
  *showSign = false;
  auto usable = [&](size_t i) { return i < count && sections[i].kind != SectionKind::kText; };
  bool conditional =
      sections[0].condition.has_value() || (count > 1 && sections[1].condition.has_value());
  if (conditional) {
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
  if (value < 0 && usable(1)) return &sections[1];
  if (value == 0 && count >= 3 && usable(2)) return &sections[2];
  if (!usable(0)) return nullptr;
  *showSign = value < 0;
  return &sections[0];
}

// Renders a section's body for |value|; false when the section cannot show it.
bool renderSection(const NumberFormat& format, const Section& section, double value,
                   const std::optional<Decimal>& digits, bool showSign, bool date1904,
                   std::string& out) {
  if (showSign && section.kind != SectionKind::kDate) out += '-';
  double magnitude = std::fabs(value);
  switch (section.kind) {
    case SectionKind::kGeneral:
      for (const Token& token : section.tokens) {
        if (token.kind == TokenKind::kGeneral) {
          appendGeneralDisplay(out, magnitude, digits ? *digits : decompose(magnitude, 0),
                               showSign);
        } else {
          appendFixedToken(out, format, token);
        }
      }
      return true;
    case SectionKind::kNumber:
      renderNumber(format, section, digits ? *digits : decompose(magnitude, 15), out);
      return true;
    case SectionKind::kScientific:
      renderScientific(format, section, digits ? *digits : decompose(magnitude, 15), out);
      return true;
    case SectionKind::kFraction:
      return renderFraction(format, section, magnitude, out);
    case SectionKind::kDate:
      if (showSign) return false;  // a negative value is no date
      return renderDate(format, section, value, date1904, out);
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
    out += normalized.shownText();
  };
  if (!format.applicable || format.sections.empty()) return unformatted();
  if (kind != ValueKind::kNumber || !normalized.value) {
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
  double value = *normalized.value;
  bool showSign = false;
  const Section* section = numberSection(format, value, &showSign);
  if (section == nullptr) return unformatted();
  if (section->alignStart) out += ' ';
  if (!renderSection(format, *section, value, normalized.digits, showSign, date1904, out)) {
    return unformatted();
  }
  if (section->alignEnd) out += ' ';
}

}  // namespace
}  // namespace number_format

using number_format::Normalized;

std::string normalizeNumber(std::string_view text) {
  Normalized normalized;
  number_format::normalize(text, false, normalized);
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
    number_format::normalize(value, format != nullptr, normalized);
  } else {
    normalized.text = value;
  }
  if (format == nullptr) {
    out += normalized.shownText();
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
