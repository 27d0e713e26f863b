#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workbook/number_format/format_code.h"

namespace tabulon::workbook {

class Styles;

// How a value reaches number formatting: a number or date cell, a string cell (shared or inline
// string), or a boolean cell whose stored text is neither "1" nor "0".
enum class ValueKind { kNumber, kString, kBoolean };

// A stored numeric text in its displayed form: the shortest round-trip plain decimal, or the
// 15-significant-digit general form when that is 16 characters or more ("1E+17"). Text that is
// not a decimal number comes back unchanged.
std::string normalizeNumber(std::string_view text);

// The general form of a value with `digits` significant digits ("1E+11", "0.3").
std::string generalForm(double value, int digits);

// The displayed text of a cell value under the number format that its style selects. Style 0,
// an unknown style or an East Asian built-in id shows the (normalised) value unformatted.
std::string formatCellValue(std::string_view value, ValueKind kind, long long styleIndex,
                            const Styles& styles, bool date1904);

// True when appendFormatted would append `value` itself (a string under a format without a text
// section, a short number already in plain form under the plain General format), so that the
// stored text can be shown without formatting it. Cheap next to formatting.
bool showsAsStored(std::string_view value, ValueKind kind, const NumberFormat* format);

// The part of showsAsStored() that depends on the format alone, worked out once per format for
// a run of cells: whether strings show as stored, and below which length (point left out) a
// number in plain form does; 0 when none does.
struct StoredView {
  bool strings = false;
  size_t numberLength = 0;
};
StoredView storedView(const NumberFormat* format);

// showsAsStored() with the format's part already worked out.
bool showsAsStored(std::string_view value, ValueKind kind, const StoredView& view);

// Appends the displayed text of a cell value under a parsed format, or the (normalised) value
// unformatted when `format` is null, as formatCellValue gives it.
void appendFormatted(std::string& out, std::string_view value, ValueKind kind,
                     const NumberFormat* format, bool date1904);

// The displayed text of a value under one format code.
std::string formatWithCode(std::string_view value, ValueKind kind, std::string_view code,
                           bool date1904);

// The displayed text of a value under a parsed format code.
std::string formatWithParsed(std::string_view value, ValueKind kind, const NumberFormat& format,
                             bool date1904);

}  // namespace tabulon::workbook
