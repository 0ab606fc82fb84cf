// Calendar arithmetic of the policy core: "HH:MM" texts, daily windows (which may run across
// midnight), local calendar fields from a Unix time and a fixed UTC offset, and the next window
// edge for wake-up planning. The offset is the caller's: there is no zone database here, so a
// daylight-saving change shows up as a different offset on the next run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel_core::clock {

struct LocalDateTime {
  std::int32_t year = 1970;
  std::int32_t month = 1;        // 1..12
  std::int32_t day = 1;          // 1..31
  std::int32_t day_seconds = 0;  // 0..86399
  std::int32_t weekday = 4;      // 0 Sunday .. 6 Saturday
  std::int32_t iso_week = 1;     // 1..53
  std::int32_t iso_week_year = 1970;
  bool operator==(const LocalDateTime&) const = default;
};

// `now` in Unix seconds, the UTC time of the last local midnight, and seconds since it.
struct WakeClock {
  std::int64_t now = 0;
  std::int64_t day_start = 0;
  std::int64_t day_seconds = 0;
};

WakeClock wake_clock(std::int64_t now_ms, std::int32_t utc_offset_secs);

// The second of the day an "H:M" text names (digits with one optional leading '+'), or none.
std::optional<std::uint32_t> hhmm_to_secs(std::string_view text);

// Whether second `t` of the local day lies in [start, end); windows may run across midnight. An
// unreadable start reads as 00:00; an unreadable end or "23:59" reads as the end of the day.
bool in_time_window(std::uint32_t t, std::string_view start, std::string_view end);

LocalDateTime local_datetime(std::int64_t unix_ms, std::int32_t utc_offset_secs);

// The next start or end edge of the window after the clock's moment, as Unix seconds.
std::optional<std::int64_t> next_time_window_edge_utc(const WakeClock& clock, std::string_view start,
                                                      std::string_view end);

// Offset of local time from UTC at `unix_secs` under the process's TZ (localtime_r's tm_gmtoff).
// A caller's helper for building compile inputs; the rest of the core never reads the zone.
std::int32_t system_utc_offset_secs(std::int64_t unix_secs);

}  // namespace vantrel_core::clock
