#pragma once

#include <string>

#include "workbook/number_format/format_code.h"

namespace tabulon::workbook::number_format {

// Appends a date serial under a date-time section, in the 1900 or (with `date1904`) the 1904
// date system; false, with nothing appended, for a negative serial or one past 9999-12-31 in
// the 1900 system.
bool renderDate(const NumberFormat& format, const Section& section, double value, bool date1904,
                std::string& out);

}  // namespace tabulon::workbook::number_format
