#include <time.h>

#include "platform/local_time.h"

namespace tabulon::platform {

// The C runtime's conversions, which follow TZ when it is set and the system's time zone
// otherwise.
std::optional<std::tm> localCalendarTime(int64_t unixSeconds) {
  const __time64_t t = static_cast<__time64_t>(unixSeconds);
  std::tm tm{};
  if (::_localtime64_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

std::optional<std::tm> utcCalendarTime(int64_t unixSeconds) {
  const __time64_t t = static_cast<__time64_t>(unixSeconds);
  std::tm tm{};
  if (::_gmtime64_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

}  // namespace tabulon::platform
