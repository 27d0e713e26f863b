#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace tabulon::platform {

// The calendar time of `unixSeconds` in the local time zone (TZ, else the system's), or nothing
// when the system cannot express it.
std::optional<std::tm> localCalendarTime(int64_t unixSeconds);

// The same in UTC.
std::optional<std::tm> utcCalendarTime(int64_t unixSeconds);

}  // namespace tabulon::platform
