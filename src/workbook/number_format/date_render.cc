/*
 * Turns a date serial into text under one date-time section. The serial is split into whole days
 * and a time of day in microseconds, rounded to whole seconds where needed and carried into the
 * day. The day count then becomes a civil date through calendar.h, with the 1900 system's serial
 * 60 kept as 29 February 1900. Finally the section's tokens are walked in order: date and time
 * tokens append their part, and every other token goes to appendFixedToken.
 */
#include "workbook/number_format/date_render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "workbook/number_format/calendar.h"
#include "workbook/number_format/number_render.h"

namespace tabulon::workbook::number_format {
namespace {

// The first serial past 9999-12-31 in the 1900 date system; date-time sections leave larger
// values unformatted.
constexpr double kMaxDateSerial = 2958466.0;
constexpr long long kMicrosPerSecond = 1000000;
constexpr long long kMicrosPerDay = 86400 * kMicrosPerSecond;

// Day offsets from 1970-01-01 to the date that serial 0 counts from: 1899-12-30 in the 1900 system
// past its phantom leap day, and 1904-01-01 in the 1904 system.
constexpr long long kDays1970To18991230 = -25569;
constexpr long long kDays1970To19040101 = -24107;

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Appends `value` in decimal, with leading zeros up to `width` digits.
void appendNumber(std::string& out, long long value, uint32_t width) {
  // Fast path for one or two digits: 7 with width 2 gives "07", and with width 1 gives "7".
  if (value >= 0 && value < 100 && width <= 2) {
    const char digits[2] = {static_cast<char>('0' + value / 10),
                            static_cast<char>('0' + value % 10)};
    const bool both = value >= 10 || width == 2;
    out.append(digits + (both ? 0 : 1), both ? 2 : 1);
    return;
  }
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)error;
  size_t length = static_cast<size_t>(end - buffer);
  // Padding is capped at 32 zeros, however wide the token.
  if (width > length) out.append(std::min<size_t>(width - length, 32), '0');
  out.append(buffer, length);
}

}  // namespace

bool renderDate(const NumberFormat& format, const Section& section, double value, bool date1904,
                std::string& out) {
  // Returns before appending anything, so the caller can show the value another way.
  if (value < 0 || value >= kMaxDateSerial) return false;
  long long days = static_cast<long long>(std::floor(value));
  double dayFraction = value - static_cast<double>(days);
  long long micros = 0;
  if (dayFraction != 0) {  // a whole day has no time of day to round
    // Past serial 61 the time is rounded to the nearest whole second, with exactly half rounding
    // down: 12.5 seconds stays 12 and 12.6 becomes 13. Earlier serials keep microseconds.
    if (days > 61) {
      double seconds = dayFraction * 86400;
      double wholeSeconds = std::floor(seconds);
      if (seconds - wholeSeconds > 0.5) wholeSeconds += 1;
      micros = static_cast<long long>(wholeSeconds) * kMicrosPerSecond;
    } else {
      micros = std::llround(dayFraction * static_cast<double>(kMicrosPerDay));
    }
    // With no fractional-second digits shown, the time rounds to a whole second, half up.
    if (section.fractionDigits == 0) {
      micros = (micros + kMicrosPerSecond / 2) / kMicrosPerSecond * kMicrosPerSecond;
    }
    // Rounding can reach a full day: 23:59:59.7 becomes 24:00:00, which moves to the next day at
    // midnight.
    days += micros / kMicrosPerDay;
    micros %= kMicrosPerDay;
  }
  long long totalMicros = days * kMicrosPerDay + micros;

  // Serial 0 (days 0) keeps this date and shows as day 0 of January 1900.
  CivilDate date{1900, 1, 0};
  int weekday = 0;
  if (date1904) {
    date = civilFromDays(kDays1970To19040101 + days);
    weekday = static_cast<int>((days + 5) % 7);  // 1904-01-01 was a Friday
  } else {
    // The 1900 system counts the non-existent 29 February 1900 as serial 60.
    if (days == 60) {
      date = {1900, 2, 29};
    } else if (days > 60) {
      date = civilFromDays(kDays1970To18991230 + days);
    } else if (days > 0) {
      // Before the phantom day, one day is added to skip it: serial 1 gives 1 + 1 - 25569 = -25567
      // days, which is 1900-01-01.
      date = civilFromDays(kDays1970To18991230 + days + 1);
    }
    // Index 0 is Sunday: serial 1 gives (1 + 6) % 7 = 0.
    weekday = static_cast<int>((days + 6) % 7);
  }
  long long secondOfDay = micros / kMicrosPerSecond;
  int hour = static_cast<int>(secondOfDay / 3600);
  int minute = static_cast<int>(secondOfDay / 60 % 60);
  int second = static_cast<int>(secondOfDay % 60);

  for (const Token& token : section.tokens) {
    switch (token.kind) {
      case TokenKind::kYear:
        // One or two letters show the year as two digits (2024 gives "24"); more letters show it
        // in full.
        if (token.count <= 2) {
          appendNumber(out, date.year % 100, 2);
        } else {
          appendNumber(out, date.year, 1);
        }
        break;
      case TokenKind::kMonth:
        // A count of 1-2 shows the number, 3 the abbreviation, 5 the initial letter, and any other
        // count the full name.
        if (token.count <= 2) {
          appendNumber(out, date.month, token.count);
        } else if (token.count == 3) {
          out.append(kMonthNames[date.month - 1], 3);
        } else if (token.count == 5) {
          out += kMonthNames[date.month - 1][0];
        } else {
          out += kMonthNames[date.month - 1];
        }
        break;
      case TokenKind::kMinute:
        appendNumber(out, minute, token.count);
        break;
      case TokenKind::kDay:
        if (token.count <= 2) {
          appendNumber(out, date.day, token.count);
        } else if (token.count == 3) {
          out.append(kDayNames[weekday], 3);
        } else {
          out += kDayNames[weekday];
        }
        break;
      case TokenKind::kWeekday:
        if (token.count == 3) {
          out.append(kDayNames[weekday], 3);
        } else {
          out += kDayNames[weekday];
        }
        break;
      case TokenKind::kHour: {
        int shown = hour;
        // Midnight and noon show as 12, and hour 13 shows as 1.
        if (section.twelveHour) shown = hour % 12 == 0 ? 12 : hour % 12;
        appendNumber(out, shown, std::min<uint32_t>(token.count, 2));
        break;
      }
      case TokenKind::kSecond:
        appendNumber(out, second, std::min<uint32_t>(token.count, 2));
        break;
      case TokenKind::kAmPm: {
        // The token's code text holds both forms around one separator, with count the length of
        // the first: "AM/PM" with count 2 gives "AM" before noon and "PM" after.
        std::string_view text(format.code.data() + token.offset, token.length);
        out += hour < 12 ? text.substr(0, token.count) : text.substr(token.count + 1);
        break;
      }
      // Elapsed tokens count from serial 0 rather than from the day: serial 1.5 gives 36 hours.
      case TokenKind::kElapsedHour:
        appendNumber(out, totalMicros / (3600 * kMicrosPerSecond), token.count);
        break;
      case TokenKind::kElapsedMinute:
        appendNumber(out, totalMicros / (60 * kMicrosPerSecond), token.count);
        break;
      case TokenKind::kElapsedSecond:
        appendNumber(out, totalMicros / kMicrosPerSecond, token.count);
        break;
      case TokenKind::kFractionSecond: {
        out += '.';
        // The sub-second part is written as six zero-padded digits; places beyond the sixth show
        // as '0'.
        long long sub = micros % kMicrosPerSecond;
        char digits[7];
        for (int i = 5; i >= 0; --i) digits[i] = static_cast<char>('0' + sub % 10), sub /= 10;
        for (uint32_t i = 0; i < token.count; ++i) out += i < 6 ? digits[i] : '0';
        break;
      }
      default:
        appendFixedToken(out, format, token);
        break;
    }
  }
  return true;
}

}  // namespace tabulon::workbook::number_format
