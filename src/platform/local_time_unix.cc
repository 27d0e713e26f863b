/*
 * Converts Unix seconds into calendar fields in the local time zone or in UTC, using the reentrant
 * localtime_r and gmtime_r, and gives nothing when a conversion fails.
 */
#include <time.h>

#include "platform/local_time.h"

namespace tabulon::platform {

std::optional<std::tm> localCalendarTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

std::optional<std::tm> utcCalendarTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

}  // namespace tabulon::platform
