// The daemon calls of the usage statistics.
#include "ui/commands/daemon_client/call_json.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
using call_json::opt_text;
using call_json::string_list;

template <class T>
ordered_json number_list(const google::protobuf::RepeatedField<T>& list) {
  ordered_json out = ordered_json::array();
  for (auto v : list) out.push_back(v);
  return out;
}

std::string_view capability_text(int value) {
  switch (value) {
    case 1:
      return "full";
    case 2:
      return "app_only";
    case 3:
      return "unavailable";
    default:
      return "unknown";
  }
}

std::string_view activity_state_text(int value) {
  switch (value) {
    case 1:
      return "off";
    case 2:
      return "armed";
    case 3:
      return "blocking";
    default:
      return "unknown";
  }
}

template <class Entry>
ordered_json time_rows(const google::protobuf::RepeatedPtrField<Entry>& rows, const char* key,
                       const std::string& (Entry::*field)() const) {
  ordered_json out = ordered_json::array();
  for (const auto& row : rows)
    out.push_back(ordered_json{{key, (row.*field)()}, {"secondsTotal", row.seconds_total()}});
  return out;
}

ordered_json window_rows(const google::protobuf::RepeatedPtrField<pb::DesktopWindowTimeEntry>& rows) {
  return time_rows(rows, "bucketKey", &pb::DesktopWindowTimeEntry::bucket_key);
}
ordered_json exe_rows(const google::protobuf::RepeatedPtrField<pb::DesktopExeTimeEntry>& rows) {
  return time_rows(rows, "executablePath", &pb::DesktopExeTimeEntry::executable_path);
}
ordered_json website_rows(const google::protobuf::RepeatedPtrField<pb::DesktopWebsiteTimeEntry>& rows) {
  return time_rows(rows, "siteKey", &pb::DesktopWebsiteTimeEntry::site_key);
}

}  // namespace

// ---- Usage statistics -----------------------------------------------------------------------------

// One conversion for the statistics command and the statistics watch, so the page reads one form.
// A block's "bundleId", a run's "endUnixMs" and a total's "currentStreakSinceUnixMs" are written as
// null when the daemon sends none, keys kept (a block's "profileIds" before its "bundleId"): the
// page's statistics records keep every key, as the watch's pushes always have.

ordered_json desktop_usage_statistics_from_proto(const pb::GetDesktopUsageStatisticsResponse& r) {
  ordered_json segments = ordered_json::array();
  for (const auto& s : r.window_focus_segments())
    segments.push_back(ordered_json{
        {"bucketKey", s.bucket_key()}, {"startUnixMs", s.start_unix_ms()}, {"endUnixMs", s.end_unix_ms()}});
  ordered_json focus = nullptr;
  if (r.has_current_focus())
    focus = ordered_json{{"bucketKey", r.current_focus().bucket_key()},
                         {"sinceUnixMs", r.current_focus().since_unix_ms()}};
  ordered_json probe = nullptr;
  if (r.has_probe_status())
    probe = ordered_json{{"capability", capability_text(static_cast<int>(r.probe_status().capability()))},
                         {"missingPermission", opt_text(r.probe_status().has_missing_permission(),
                                                        r.probe_status().missing_permission())}};
  ordered_json days = ordered_json::array();
  for (const auto& d : r.days()) {
    ordered_json totals = ordered_json::array();
    for (const auto& b : d.block_totals())
      totals.push_back(ordered_json{{"target", b.target()},
                                    {"kind", b.kind()},
                                    {"count", b.count()},
                                    {"bundleId", opt_text(b.has_bundle_id(), b.bundle_id())}});
    days.push_back(ordered_json{{"date", d.date()},
                                {"windowTimes", window_rows(d.window_times())},
                                {"executableTimes", exe_rows(d.executable_times())},
                                {"websiteTimes", website_rows(d.website_times())},
                                {"blockTotals", std::move(totals)}});
  }
  ordered_json blocks = ordered_json::array();
  for (const auto& b : r.recent_blocks())
    blocks.push_back(ordered_json{{"unixMs", b.unix_ms()},
                                  {"kind", b.kind()},
                                  {"target", b.target()},
                                  {"profileIds", string_list(b.profile_ids())},
                                  {"bundleId", opt_text(b.has_bundle_id(), b.bundle_id())}});
  ordered_json runs = ordered_json::array();
  for (const auto& run : r.profile_runs())
    runs.push_back(ordered_json{
        {"profileId", run.profile_id()},
        {"profileName", run.profile_name()},
        {"state", activity_state_text(static_cast<int>(run.state()))},
        {"startUnixMs", run.start_unix_ms()},
        {"endUnixMs", run.has_end_unix_ms() ? ordered_json(run.end_unix_ms()) : ordered_json(nullptr)}});
  ordered_json profile_days = ordered_json::array();
  for (const auto& d : r.profile_days()) {
    ordered_json profiles = ordered_json::array();
    for (const auto& p : d.profiles())
      profiles.push_back(ordered_json{{"profileId", p.profile_id()},
                                      {"profileName", p.profile_name()},
                                      {"armedSeconds", p.armed_seconds()},
                                      {"blockingSeconds", p.blocking_seconds()},
                                      {"blockCount", p.block_count()}});
    profile_days.push_back(ordered_json{{"date", d.date()}, {"profiles", std::move(profiles)}});
  }
  ordered_json totals = ordered_json::array();
  for (const auto& t : r.profile_totals())
    totals.push_back(
        ordered_json{{"profileId", t.profile_id()},
                     {"profileName", t.profile_name()},
                     {"currentState", activity_state_text(static_cast<int>(t.current_state()))},
                     {"currentStreakSinceUnixMs", t.has_current_streak_since_unix_ms()
                                                      ? ordered_json(t.current_streak_since_unix_ms())
                                                      : ordered_json(nullptr)},
                     {"armedSecondsToday", t.armed_seconds_today()},
                     {"blockingSecondsToday", t.blocking_seconds_today()},
                     {"armedSecondsTotal", t.armed_seconds_total()},
                     {"blockingSecondsTotal", t.blocking_seconds_total()},
                     {"longestStreakMs", t.longest_streak_ms()},
                     {"streakCount", t.streak_count()},
                     {"dayStreak", t.day_streak()},
                     {"longestDayStreak", t.longest_day_streak()},
                     {"firstSeenUnixMs", t.first_seen_unix_ms()},
                     {"lastOnUnixMs", t.last_on_unix_ms()},
                     {"blockCountToday", t.block_count_today()},
                     {"blockCountTotal", t.block_count_total()}});
  return ordered_json{{"windowTimes", window_rows(r.window_times())},
                      {"executableTimes", exe_rows(r.executable_times())},
                      {"windowFocusSegments", std::move(segments)},
                      {"currentFocus", std::move(focus)},
                      {"websiteTimes", website_rows(r.website_times())},
                      {"probeStatus", std::move(probe)},
                      {"days", std::move(days)},
                      {"recentBlocks", std::move(blocks)},
                      {"profileRuns", std::move(runs)},
                      {"profileDays", std::move(profile_days)},
                      {"profileTotals", std::move(totals)}};
}

ordered_json desktop_usage_detail_from_proto(const pb::GetDesktopUsageDetailResponse& r) {
  auto key_hours = [](const auto& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows)
      out.push_back(ordered_json{{"key", row.key()}, {"seconds", number_list(row.seconds())}});
    return out;
  };
  auto spans = [](const auto& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows)
      out.push_back(ordered_json{
          {"key", row.key()}, {"startUnixMs", row.start_unix_ms()}, {"endUnixMs", row.end_unix_ms()}});
    return out;
  };
  ordered_json days = ordered_json::array();
  for (const auto& d : r.days())
    days.push_back(ordered_json{{"date", d.date()},
                                {"screenHours", number_list(d.screen_hours())},
                                {"appHours", key_hours(d.app_hours())},
                                {"siteHours", key_hours(d.site_hours())},
                                {"appSpans", spans(d.app_spans())},
                                {"siteSpans", spans(d.site_spans())}});
  return ordered_json{{"days", std::move(days)}};
}

std::uint64_t statistics_row_count(const ordered_json& p) {
  auto len = [](const ordered_json& object, const char* key) -> std::uint64_t {
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? it->size() : 0;
  };
  std::uint64_t n = 0;
  for (const char* key : {"windowTimes", "executableTimes", "windowFocusSegments", "websiteTimes",
                          "recentBlocks", "profileRuns", "profileTotals"})
    n += len(p, key);
  if (auto days = p.find("days"); days != p.end() && days->is_array())
    for (const auto& d : *days)
      for (const char* key : {"windowTimes", "executableTimes", "websiteTimes", "blockTotals"})
        n += len(d, key);
  if (auto days = p.find("profileDays"); days != p.end() && days->is_array())
    for (const auto& d : *days) n += len(d, "profiles");
  return n;
}

asio::awaitable<Outcome<TypedStream<pb::GetDesktopUsageStatisticsResponse>>>
watch_desktop_usage_statistics() {
  co_return co_await open_stream<pb::GetDesktopUsageStatisticsResponse>(
      "WatchDesktopUsageStatistics", pb::WatchDesktopUsageStatisticsRequest(), "usage-stats-forward");
}

asio::awaitable<Outcome<TypedStream<pb::ProfileCatalogChange>>> watch_profile_catalog() {
  co_return co_await open_stream<pb::ProfileCatalogChange>(
      "WatchProfileCatalog", pb::WatchProfileCatalogRequest(), "catalog-forward");
}

}  // namespace vantrel_ui_commands::grpc_client
