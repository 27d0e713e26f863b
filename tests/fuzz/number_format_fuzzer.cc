// A number format code applied to a value. Input: one byte choosing the value kind and date
// system, the value, a NUL byte, the format code.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "workbook/number_format.h"
#include "workbook/number_format/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using tabulon::workbook::ValueKind;
  constexpr ValueKind kKinds[] = {ValueKind::kNumber, ValueKind::kString, ValueKind::kBoolean};
  ValueKind kind = kKinds[data[0] % 3];
  bool date1904 = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t split = rest.find('\0');
  std::string_view value = split == std::string_view::npos ? rest : rest.substr(0, split);
  std::string_view code = split == std::string_view::npos ? "General" : rest.substr(split + 1);

  std::string direct = tabulon::workbook::formatWithCode(value, kind, code, date1904);
  auto parsed = tabulon::workbook::parseNumberFormat(code);
  FUZZ_CHECK(parsed != nullptr);
  // Parsing once and applying many times shows the same text as applying the code directly.
  FUZZ_CHECK(tabulon::workbook::formatWithParsed(value, kind, *parsed, date1904) == direct);
  // A section whose placeholders stand together shows what walking its tokens shows.
  tabulon::workbook::NumberFormat walked = *parsed;
  for (auto& section : walked.sections) section.contiguous = false;
  FUZZ_CHECK(tabulon::workbook::formatWithParsed(value, kind, walked, date1904) == direct);
  (void)tabulon::workbook::normalizeNumber(value);
  // Where the value's stored text is shown as it is, formatting gives that text.
  if (tabulon::workbook::showsAsStored(value, kind, parsed.get())) FUZZ_CHECK(direct == value);
  // A number shows as its value: the same as the exponent form of its double, which no shortcut
  // for plain texts takes.
  if (kind == ValueKind::kNumber) {
    if (std::optional<double> number = tabulon::workbook::number_format::parseNumber(value)) {
      char buffer[64];
      std::to_chars_result written =
          std::to_chars(buffer, buffer + sizeof buffer, *number, std::chars_format::scientific, 16);
      std::string exponentForm(buffer, written.ptr);
      FUZZ_CHECK(tabulon::workbook::formatWithCode(exponentForm, kind, code, date1904) == direct);
    }
  }
  return 0;
}
