// The Activity screen's seeded stores, shared by its window test and its window bench: 30 kept days
// of usage and blocks written into a daemon's data folder before it starts. Dates are UTC; the
// daemon and the window run in UTC.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace vantrel_ui_shell::testing {

inline constexpr int kActivityDays = 30;
inline constexpr int kActivityTodayWindows = 10000;

inline std::uint64_t activity_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The UTC date `back` days before now ("YYYY-MM-DD").
inline std::string date_back(int back) {
  const std::time_t t =
      static_cast<std::time_t>(activity_now_ms() / 1000) - static_cast<std::time_t>(back) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

// Each day `back` days ago: a window and an application of its own, a site, and its screen hours
// (8 hours from 9:00 of 300 + back seconds each); today also `kActivityTodayWindows` windows of an
// editor. Blocks of video.example on every third day, `back` of them, with one recent event of
// yesterday.
inline void seed_activity_stores(const std::filesystem::path& data) {
  using nlohmann::json;
  json days = json::object();
  json block_days = json::object();
  for (int back = 0; back < kActivityDays; ++back) {
    json day;
    const std::string b = std::to_string(back);
    day["window_buckets"] = {{"reader|Chapter " + b + "|x11:2", 1200 + back}};
    day["exe_path_seconds"] = {{"/usr/bin/reader-" + b, 1200 + back}};
    day["website_buckets"] = {{"site-" + b + ".example", 300 + back}};
    json hours = json::array();
    for (int h = 0; h < 24; ++h) hours.push_back(h >= 9 && h < 17 ? 300 + back : 0);
    day["screen_hours"] = hours;
    if (back == 0)
      for (int i = 0; i < kActivityTodayWindows; ++i)
        day["window_buckets"]["editor|Draft " + std::to_string(i) + "|x11:" + std::to_string(100 + i)] =
            1 + i % 500;
    days[date_back(back)] = day;
    if (back % 3 == 1)
      block_days[date_back(back)] = json::array(
          {{{"bundle_id", nullptr}, {"count", back}, {"kind", "website"}, {"target", "video.example"}}});
  }
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  std::ofstream(data / "window_time_totals.json") << json{
      {"schema_version", 2},
      {"days", days},
      {"focus_segments", json::array()},
      {"usage_day", date_back(0)}}.dump(2);
  const json recent = json::array({{{"bundle_id", nullptr},
                                    {"kind", "website"},
                                    {"profile_ids", json::array()},
                                    {"target", "video.example"},
                                    {"unix_ms", activity_now_ms() - 86'400'000}}});
  std::ofstream(data / "block_events.json")
      << json{{"schema_version", 1}, {"days", block_days}, {"recent", recent}}.dump(2);
  for (const char* f : {"window_time_totals.json", "block_events.json"}) ::chmod((data / f).c_str(), 0600);
}

}  // namespace vantrel_ui_shell::testing
