#include "core/clock/calendar.h"

#include <ctime>

namespace vantrel_core::clock {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  return a - floor_div(a, b) * b;
}

// Digits only, one optional leading '+', fits in u32.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

struct Civil {
  std::int64_t y;
  std::int32_t m;
  std::int32_t d;
};

// Days since 1970-01-01 to the proleptic Gregorian date, over 400-year eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, static_cast<std::int32_t>(m), static_cast<std::int32_t>(d)};
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// End of a window: below 23:59 as given; unreadable or 23:59 means the end of the day.
std::uint32_t window_end(std::string_view end) {
  auto e = hhmm_to_secs(end);
  return (e && *e < 86340) ? *e : 86400;
}

}  // namespace

WakeClock wake_clock(std::int64_t now_ms, std::int32_t utc_offset_secs) {
  WakeClock c;
  c.now = floor_div(now_ms, 1000);
  const std::int64_t local = c.now + utc_offset_secs;
  c.day_seconds = floor_mod(local, 86400);
  c.day_start = floor_div(local, 86400) * 86400 - utc_offset_secs;
  return c;
}

std::optional<std::uint32_t> hhmm_to_secs(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parse_u32(text.substr(0, colon));
  auto m = parse_u32(text.substr(colon + 1));
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  return *h * 3600 + *m * 60;
}

bool in_time_window(std::uint32_t t, std::string_view start, std::string_view end) {
  const std::uint32_t s = hhmm_to_secs(start).value_or(0);
  const std::uint32_t e = window_end(end);
  if (s == e) return false;
  if (s < e) return s <= t && t < e;
  return t >= s || t < e;
}

LocalDateTime local_datetime(std::int64_t unix_ms, std::int32_t utc_offset_secs) {
  const std::int64_t secs = floor_div(unix_ms, 1000) + utc_offset_secs;
  const std::int64_t days = floor_div(secs, 86400);
  LocalDateTime out;
  out.day_seconds = static_cast<std::int32_t>(floor_mod(secs, 86400));
  const Civil c = civil_from_days(days);
  out.year = static_cast<std::int32_t>(c.y);
  out.month = c.m;
  out.day = c.d;
  out.weekday = static_cast<std::int32_t>(floor_mod(days + 4, 7));
  const std::int64_t thursday = days - floor_mod(days + 3, 7) + 3;
  const Civil tc = civil_from_days(thursday);
  out.iso_week_year = static_cast<std::int32_t>(tc.y);
  out.iso_week = static_cast<std::int32_t>((thursday - days_from_civil(tc.y, 1, 1)) / 7 + 1);
  return out;
}

std::optional<std::int64_t> next_time_window_edge_utc(const WakeClock& clock, std::string_view start,
                                                      std::string_view end) {
  std::int64_t s = 0;
  std::int64_t e = 0;
  if (auto sv = hhmm_to_secs(start)) {
    s = *sv;
    e = window_end(end);
    if ((s == 0 && e == 86400) || s == e) return std::nullopt;
  } else {
    auto ev = hhmm_to_secs(end);
    if (!ev || *ev == 0 || *ev > 86339) return std::nullopt;
    e = *ev;
  }
  const std::int64_t d = clock.day_seconds;
  const std::int64_t end_edge = d < e ? e : e + 86400;
  const std::int64_t start_edge = d < s ? s : s + 86400;
  return clock.day_start + (end_edge < start_edge ? end_edge : start_edge);
}

std::int32_t system_utc_offset_secs(std::int64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace vantrel_core::clock
