#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/clock/calendar.h"

namespace vantrel_core::clock {
namespace {

TEST(Clock, HhmmParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> secs;
  } cases[] = {
      {"7:5", 25500}, {"07:05", 25500},       {"+7:05", 25500}, {"00:00", 0},  {"23:59", 86340},
      {"24:00", {}},  {"12:60", {}},          {"12", {}},       {"+:05", {}},  {":05", {}},
      {"12:", {}},    {"1:2:3", {}},          {"-1:00", {}},    {" 1:00", {}}, {"1:00 ", {}},
      {"++1:00", {}}, {"99999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hhmm_to_secs(c.text), c.secs) << c.text;
}

TEST(Clock, WindowsIncludingMidnightAndDayEnd) {
  struct Case {
    const char* start;
    const char* end;
    std::uint32_t t;
    bool inside;
  } cases[] = {
      {"22:00", "06:00", 23 * 3600 + 1800, true},
      {"22:00", "06:00", 5 * 3600 + 59 * 60, true},
      {"22:00", "06:00", 6 * 3600, false},
      {"22:00", "06:00", 21 * 3600 + 59 * 60, false},
      {"09:00", "23:59", 86370, true},
      {"09:00", "17:00", 17 * 3600, false},
      {"09:00", "17:00", 9 * 3600, true},
      {"bad", "01:00", 0, true},
      {"23:00", "bad", 86399, true},
      {"08:00", "08:00", 8 * 3600, false},
      {"00:00", "23:59", 0, true},
      // An unreadable start is 00:00 and an end of 23:59 the end of the day: the whole day holds.
      {"bad", "23:59", 0, true},
      {"bad", "23:59", 86399, true},
      {"bad", "23:58", 86280, false},
      {"bad", "23:58", 86279, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_time_window(c.t, c.start, c.end), c.inside) << c.start << "-" << c.end << " @" << c.t;
}

TEST(Clock, LocalDateTimeFields) {
  // -1 ms is the last second of 1969-12-31, a Wednesday.
  LocalDateTime d = local_datetime(-1, 0);
  EXPECT_EQ(d.year, 1969);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.day_seconds, 86399);
  EXPECT_EQ(d.weekday, 3);

  // 2021-01-03 (Sunday) is ISO week 53 of 2020; 2021-01-04 is week 1 of 2021.
  const std::int64_t jan3 = 1609632000;  // 2021-01-03T00:00:00Z
  d = local_datetime(jan3 * 1000, 0);
  EXPECT_EQ(d.weekday, 0);
  EXPECT_EQ(d.iso_week, 53);
  EXPECT_EQ(d.iso_week_year, 2020);
  d = local_datetime((jan3 + 86400) * 1000, 0);
  EXPECT_EQ(d.iso_week, 1);
  EXPECT_EQ(d.iso_week_year, 2021);

  // A positive offset moves the local day forward across midnight.
  d = local_datetime((jan3 - 3600) * 1000, 7200);
  EXPECT_EQ(d.day, 3);
  EXPECT_EQ(d.day_seconds, 3600);
  // Leap day.
  d = local_datetime(951782400LL * 1000, 0);  // 2000-02-29
  EXPECT_EQ(d.month, 2);
  EXPECT_EQ(d.day, 29);
}

TEST(Clock, NextWindowEdge) {
  const std::int64_t midnight = 1609632000;
  auto at = [&](std::int64_t local_secs, std::int32_t offset) {
    return wake_clock((midnight - offset + local_secs) * 1000, offset);
  };
  // At 23:00 the next edge of 09:00-17:00 is tomorrow's start.
  WakeClock c = at(23 * 3600, 0);
  EXPECT_EQ(c.day_start, midnight);
  EXPECT_EQ(next_time_window_edge_utc(c, "09:00", "17:00"), midnight + 86400 + 32400);
  // Inside the window the end comes first.
  EXPECT_EQ(next_time_window_edge_utc(at(10 * 3600, 0), "09:00", "17:00"), midnight + 17 * 3600);
  // Across midnight: at 23:00 in 22:00-06:00, the end is tomorrow 06:00.
  EXPECT_EQ(next_time_window_edge_utc(c, "22:00", "06:00"), midnight + 86400 + 6 * 3600);
  // At an edge itself that edge has passed: the next one is the other edge, or the same one tomorrow.
  EXPECT_EQ(next_time_window_edge_utc(at(17 * 3600 - 1, 0), "09:00", "17:00"), midnight + 17 * 3600);
  EXPECT_EQ(next_time_window_edge_utc(at(17 * 3600, 0), "09:00", "17:00"), midnight + 86400 + 9 * 3600);
  EXPECT_EQ(next_time_window_edge_utc(at(9 * 3600 - 1, 0), "09:00", "17:00"), midnight + 9 * 3600);
  EXPECT_EQ(next_time_window_edge_utc(at(9 * 3600, 0), "09:00", "17:00"), midnight + 17 * 3600);
  EXPECT_EQ(next_time_window_edge_utc(at(7200, 0), "x", "02:00"), midnight + 86400);  // start read as 00:00
  // An end of 23:59 is the next local midnight.
  EXPECT_EQ(next_time_window_edge_utc(at(10 * 3600, 0), "09:00", "23:59"), midnight + 86400);
  // No edge for empty or whole-day windows, nor for an unreadable start with an unreadable end.
  EXPECT_EQ(next_time_window_edge_utc(c, "08:00", "08:00"), std::nullopt);
  EXPECT_EQ(next_time_window_edge_utc(c, "00:00", "23:59"), std::nullopt);
  EXPECT_EQ(next_time_window_edge_utc(c, "x", "y"), std::nullopt);
  EXPECT_EQ(next_time_window_edge_utc(at(3600, 0), "x", "02:00"), midnight + 7200);
  // With an unreadable start the end must lie below 86340: 23:59 gives no edge, 23:58 does.
  EXPECT_EQ(next_time_window_edge_utc(at(3600, 0), "x", "23:59"), std::nullopt);
  EXPECT_EQ(next_time_window_edge_utc(at(3600, 0), "x", "23:58"), midnight + 86280);
  EXPECT_EQ(next_time_window_edge_utc(at(3600, 0), "x", "00:00"), std::nullopt);
  // With an offset, day_start is local midnight in UTC.
  WakeClock east = at(10 * 3600, 3600);
  EXPECT_EQ(east.day_start, midnight - 3600);
  EXPECT_EQ(next_time_window_edge_utc(east, "09:00", "17:00"), midnight - 3600 + 17 * 3600);
}

// The caller takes the offset from the zone at each run; across a daylight-saving change the
// same wall-clock window maps to a different UTC edge.
TEST(Clock, SystemOffsetFollowsDaylightSaving) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const std::int64_t winter = 1711846800 - 7200;  // 2024-03-31T00:00:00Z, before the change at 01:00Z
  const std::int64_t summer = 1711846800 + 7200;  // after
  const std::int32_t off_winter = system_utc_offset_secs(winter);
  const std::int32_t off_summer = system_utc_offset_secs(summer);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  if (off_winter == 0 && off_summer == 0) GTEST_SKIP() << "no zone database on this machine";
  EXPECT_EQ(off_winter, 3600);
  EXPECT_EQ(off_summer, 7200);
  // 09:00 local is 08:00Z in winter and 07:00Z in summer.
  EXPECT_EQ(local_datetime(1711785600LL * 1000, off_winter).day_seconds, 9 * 3600);  // 2024-03-30T08:00:00Z
  const WakeClock s = wake_clock(summer * 1000, off_summer);
  EXPECT_EQ(next_time_window_edge_utc(s, "09:00", "17:00"), s.day_start + 9 * 3600);
  EXPECT_EQ(s.day_start + 9 * 3600, 1711868400);  // 2024-03-31T07:00:00Z
}

}  // namespace
}  // namespace vantrel_core::clock
