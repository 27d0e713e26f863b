#pragma once

#include <cstdint>

namespace tabulon::workbook {

// Day arithmetic on the proleptic Gregorian calendar, counting days from 1970-01-01. Both
// directions work in 400-year eras of 146097 days, with years starting on 1 March so that the
// leap day ends the year.

struct CivilDate {
  int year;
  int month;
  int day;
};

// Days since 1970-01-01 to a date. `days` must stay within a few million days of the epoch
// (date serials do), as the arithmetic is 32-bit.
inline CivilDate civilFromDays(long long days) {
  int z = static_cast<int>(days) + 719468;
  int era = (z >= 0 ? z : z - 146096) / 146097;
  int doe = z - era * 146097;
  int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int y = yoe + era * 400;
  int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int mp = (5 * doy + 2) / 153;
  int d = doy - (153 * mp + 2) / 5 + 1;
  int m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Days from 1970-01-01 to a date.
inline int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The number of days of month `m` (1-12) of year `y`.
inline int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace tabulon::workbook
