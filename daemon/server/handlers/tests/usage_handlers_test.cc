// The desktop usage answers: the conversions and their orderings, then the three handlers on a whole
// server whose tracker, block log and activity log the test drives.
#include "daemon/server/handlers/usage_handlers.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>
#include <utility>

#include "daemon/server/tests/server_fixture.h"

namespace vantrel_daemon_server {
namespace {

namespace backend = vantrel_daemon_backend;
namespace bl = vantrel_daemon_backend::block_log;
namespace activity = vantrel_daemon_backend::profile_activity;
namespace uh = usage_handlers;
using vantrel_core::domain::Profile;

constexpr std::uint64_t kDayMs = 24ull * 3600 * 1000;

using Rows = std::vector<std::pair<std::string, std::uint64_t>>;

template <class Entries, class Key>
Rows rows_of(const Entries& entries, Key key) {
  Rows out;
  for (const auto& e : entries) out.emplace_back(key(e), e.seconds_total());
  return out;
}

Rows window_rows(const google::protobuf::RepeatedPtrField<pb::DesktopWindowTimeEntry>& e) {
  return rows_of(e, [](const auto& x) { return x.bucket_key(); });
}

TEST(UsageConversions, EntriesLargestFirstWithTiesInKeyOrderAndZerosKept) {
  struct Case {
    const char* name;
    uh::SecondsByKey seconds;
    Rows want;
  };
  const Case cases[] = {
      {"30 and 90 seconds", {{"a", 30}, {"b", 90}}, {{"b", 90}, {"a", 30}}},
      {"equal seconds keep the keys' order", {{"b", 5}, {"c", 7}, {"a", 5}}, {{"c", 7}, {"a", 5}, {"b", 5}}},
      {"a key with zero seconds is listed", {{"z", 0}, {"y", 1}}, {{"y", 1}, {"z", 0}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_rows(uh::window_time_entries(c.seconds)), c.want) << c.name;
    EXPECT_EQ(rows_of(uh::exe_time_entries(c.seconds), [](const auto& x) { return x.executable_path(); }),
              c.want)
        << c.name;
    EXPECT_EQ(rows_of(uh::website_time_entries(c.seconds), [](const auto& x) { return x.site_key(); }),
              c.want)
        << c.name;
  }
}

TEST(UsageConversions, HourRowsLeaveOutSilentKeysAndSortByBytes) {
  const uh::HoursByKey hours{
      {"app", {0, 5}},  {"Zed", {1}}, {"silent", {0, 0, 0}}, {"never", {}}, {"\xC3\xA9t\xC3\xA9", {2}},
      {"_x", {0, 0, 3}}};
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> got;
  for (const auto& row : uh::key_hours_to_proto(hours))
    got.emplace_back(row.key(), std::vector<std::uint32_t>(row.seconds().begin(), row.seconds().end()));
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> want{
      {"Zed", {1}}, {"_x", {0, 0, 3}}, {"app", {0, 5}}, {"\xC3\xA9t\xC3\xA9", {2}}};
  EXPECT_EQ(got, want);
}

TEST(UsageConversions, SpansNamingNoKeyAreLeftOutTheRestKeepTheirOrder) {
  backend::DaySpans spans;
  spans.keys = {"editor", "shell"};
  spans.spans = {{1, 10, 20}, {2, 20, 30}, {0, 5, 8}, {7, 1, 2}, {1, 40, 50}};
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
  for (const auto& s : uh::spans_to_proto(spans))
    got.emplace_back(s.key(), s.start_unix_ms(), s.end_unix_ms());
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> want{
      {"shell", 10, 20}, {"editor", 5, 8}, {"shell", 40, 50}};
  EXPECT_EQ(got, want);
}

TEST(UsageConversions, OnlyExactCalendarDatesParse) {
  const std::pair<const char*, bool> cases[] = {
      {"2024-02-29", true},  {"2026-02-29", false}, {"2026-12-31", true},  {"2026-12-32", false},
      {"2026-13-01", false}, {"2026-00-10", false}, {"2026-01-00", false}, {"2026-1-01", false},
      {"2026-01-1", false},  {"", false},           {"2026/01/01", false}, {"2026-01-01 ", false},
      {"+026-01-01", false}, {"2026-+1-01", false}, {" 026-01-01", false}, {"0000-01-01", true},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(uh::parse_date(text).has_value(), ok) << '"' << text << '"';
}

TEST(UsageConversions, WireCodesOfTheProbeAndOfProfileStates) {
  const std::pair<std::uint8_t, pb::DesktopProbeCapability> probes[] = {
      {0, pb::DESKTOP_PROBE_CAPABILITY_FULL},
      {1, pb::DESKTOP_PROBE_CAPABILITY_APP_ONLY},
      {2, pb::DESKTOP_PROBE_CAPABILITY_UNAVAILABLE},
      {9, pb::DESKTOP_PROBE_CAPABILITY_UNAVAILABLE},
  };
  for (const auto& [status, code] : probes)
    EXPECT_EQ(uh::capability_code(backend::focus_capability({status, std::nullopt})), code) << int(status);
  EXPECT_EQ(uh::state_code(activity::ProfileState::Off), pb::PROFILE_ACTIVITY_STATE_OFF);
  EXPECT_EQ(uh::state_code(activity::ProfileState::Armed), pb::PROFILE_ACTIVITY_STATE_ARMED);
  EXPECT_EQ(uh::state_code(activity::ProfileState::Blocking), pb::PROFILE_ACTIVITY_STATE_BLOCKING);
}

TEST(UsageConversions, TodaysListsTravelOnceAtTheTopOnlyWhenTodayIsTheNewestDayAndTheListsAgree) {
  backend::DayBuckets today_day;
  today_day.window_buckets = {{"editor|Draft|x11:1", 30}, {"shell||x11:2", 90}};
  today_day.exe_path_seconds = {{"/usr/bin/editor", 120}};
  today_day.website_buckets = {{"docs.example", 12}};
  backend::DayBuckets other = today_day;
  other.window_buckets["late|Draft|x11:3"] = 1;
  struct Case {
    const char* name;
    const char* newer;  // a kept day after the tracker's today, or none
    bool top_differs;   // the top lists are not the day's own
    bool on_top;        // today's entry leaves its lists to the top
  };
  const Case cases[] = {
      {"today is the newest day: its lists only at the top", nullptr, false, true},
      {"a newer kept day (a clock set back): today keeps its lists", "2026-03-04", false, false},
      {"top lists that are not the day's: both sent", nullptr, true, false},
  };
  for (const auto& c : cases) {
    backend::DesktopStatisticsSnapshot snap;
    snap.today = "2026-03-03";
    snap.window_buckets = today_day.window_buckets;
    snap.exe_path_seconds = today_day.exe_path_seconds;
    snap.website_buckets = today_day.website_buckets;
    snap.days[snap.today] = std::make_shared<const backend::DayBuckets>(c.top_differs ? other : today_day);
    snap.days["2026-03-02"] = std::make_shared<const backend::DayBuckets>(other);
    if (c.newer) snap.days[c.newer] = std::make_shared<const backend::DayBuckets>(other);
    const auto r = uh::statistics_snapshot_to_proto(snap, nullptr, nullptr, 0);
    EXPECT_EQ(window_rows(r.window_times()), (Rows{{"shell||x11:2", 90}, {"editor|Draft|x11:1", 30}}))
        << c.name;
    EXPECT_EQ(r.executable_times_size(), 1) << c.name;
    EXPECT_EQ(r.website_times_size(), 1) << c.name;
    const int at = c.newer ? 1 : 0;
    ASSERT_EQ(r.days_size(), c.newer ? 3 : 2) << c.name;
    const auto& day = r.days(at);
    EXPECT_EQ(day.date(), snap.today) << c.name;
    const int listed = day.window_times_size() + day.executable_times_size() + day.website_times_size();
    EXPECT_EQ(listed, c.on_top ? 0 : (c.top_differs ? 3 : 2) + 2) << c.name;
    // Every other day keeps its own lists.
    for (int i = 0; i < r.days_size(); ++i) {
      if (i == at) continue;
      EXPECT_EQ(r.days(i).window_times_size(), 3) << c.name << " day " << r.days(i).date();
    }
  }
}

// A server over a private instance directory with a tracker and a block log the test holds. The
// logs keep the wall clock's time, as in the daemon.
class UsageServer {
 public:
  UsageServer()
      : fixture_("usage-test", [this](ServerEnv& env) {
          env.desktop = tracker;
          env.block_log = blocks;
        }) {}

  VantrelDaemonServer& server() { return fixture_.server(); }
  vantrel_runtime::Runtime& runtime() { return fixture_.runtime(); }
  pb::GetDesktopUsageStatisticsResponse statistics() {
    auto r = fixture_.run(server().get_desktop_usage_statistics({{}, {}}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(pb::GetDesktopUsageStatisticsResponse{});
  }
  Reply<pb::GetDesktopUsageDetailResponse> detail(std::vector<std::string> dates, bool spans) {
    pb::GetDesktopUsageDetailRequest q;
    for (auto& d : dates) q.add_dates(std::move(d));
    q.set_include_spans(spans);
    return fixture_.run(server().get_desktop_usage_detail({std::move(q), {}}));
  }
  using Items = std::unique_ptr<stubs::ItemStream<pb::GetDesktopUsageStatisticsResponse>>;
  Items watch() {
    auto r = fixture_.run(server().watch_desktop_usage_statistics({{}, {}}));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  }
  pb::GetDesktopUsageStatisticsResponse next(Items& items) {
    auto item = fixture_.run(items->next());
    EXPECT_TRUE(item.has_value() && item->has_value()) << "an item, never an error or the end";
    return item && *item ? **item : pb::GetDesktopUsageStatisticsResponse{};
  }
  // The next item, awaited while `change` runs once the stream waits on the logs (`waiters`).
  pb::GetDesktopUsageStatisticsResponse next_after(Items& items, const std::function<std::size_t()>& waiters,
                                                   const std::function<void()>& change) {
    auto pending = std::async(std::launch::async, [&] { return next(items); });
    for (int i = 0; i < 10'000 && waiters() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiters(), 1u);
    change();
    return pending.get();
  }
  void switch_on_a_blocking_profile(const std::string& id) {
    Profile p;
    p.id = id;
    p.name = "Profile " + id;
    p.enabled = true;
    p.rules.blocked_websites = {"news.example"};
    ASSERT_TRUE(server().backend().register_profile(p));
  }

  testing::InstanceDir dir;
  std::shared_ptr<backend::DesktopTracker> tracker = std::make_shared<backend::DesktopTracker>();
  std::shared_ptr<bl::BlockLog> blocks = bl::BlockLog::create();

 private:
  testing::ServerFixture fixture_;
};

TEST(UsageStatistics, NothingRecordedGivesEmptyListsAndTheProbesStatus) {
  UsageServer s;
  auto r = s.statistics();
  EXPECT_EQ(r.window_times_size() + r.executable_times_size() + r.website_times_size() +
                r.window_focus_segments_size() + r.days_size() + r.recent_blocks_size() +
                r.profile_runs_size() + r.profile_days_size() + r.profile_totals_size(),
            0);
  EXPECT_FALSE(r.has_current_focus());
  // The stand-in tracker: no graphical login to watch.
  ASSERT_TRUE(r.has_probe_status());
  EXPECT_EQ(r.probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_UNAVAILABLE);
  EXPECT_EQ(r.probe_status().missing_permission(), "no_gui_session");

  s.tracker->set_probe_status({0, std::nullopt});
  r = s.statistics();
  EXPECT_EQ(r.probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_FULL);
  EXPECT_FALSE(r.probe_status().has_missing_permission());
}

TEST(UsageStatistics, TheSnapshotTheBlockLogAndTheActivityLogInOneAnswer) {
  UsageServer s;
  const std::uint64_t start = activity::unix_ms_now();
  const std::string today = activity::local_iso_date(start);
  const std::string yesterday = activity::local_iso_date(start - kDayMs);
  const std::string two_days_ago = activity::local_iso_date(start - 2 * kDayMs);

  backend::DesktopStatisticsSnapshot snap;
  snap.focus_segments = {{"editor", 1, 2}, {"shell", 3, 4}};
  snap.current_bucket_key = "shell";
  snap.current_since_unix_ms = 4;
  snap.window_buckets = {{"editor", 30}, {"shell", 90}, {"idle", 0}};
  snap.exe_path_seconds = {{"/usr/bin/editor", 30}};
  snap.website_buckets = {{"docs.example", 12}};
  backend::DayBuckets today_day, yesterday_day;
  today_day.window_buckets = {{"editor", 30}, {"shell", 90}};
  yesterday_day.website_buckets = {{"docs.example", 7}};
  yesterday_day.exe_path_seconds = {{"/usr/bin/editor", 8}};
  snap.days[today] = std::make_shared<const backend::DayBuckets>(today_day);
  snap.days[yesterday] = std::make_shared<const backend::DayBuckets>(yesterday_day);
  s.tracker->publish(snap);

  s.switch_on_a_blocking_profile("p1");
  s.blocks->record_event(bl::BlockKind::Website, "news.example", std::nullopt, 0, std::nullopt);
  s.blocks->record_event(bl::BlockKind::App, "/usr/bin/game", std::string("org.game"), start - 2 * kDayMs,
                         std::nullopt);

  auto r = s.statistics();
  EXPECT_EQ(window_rows(r.window_times()), (Rows{{"shell", 90}, {"editor", 30}, {"idle", 0}}));
  ASSERT_EQ(r.executable_times_size(), 1);
  EXPECT_EQ(r.executable_times(0).executable_path(), "/usr/bin/editor");
  ASSERT_EQ(r.website_times_size(), 1);
  EXPECT_EQ(r.website_times(0).site_key(), "docs.example");
  ASSERT_EQ(r.window_focus_segments_size(), 2);
  EXPECT_EQ(r.window_focus_segments(1).bucket_key(), "shell");
  EXPECT_EQ(r.window_focus_segments(1).start_unix_ms(), 3u);
  EXPECT_EQ(r.current_focus().bucket_key(), "shell");
  EXPECT_EQ(r.current_focus().since_unix_ms(), 4u);

  // Days of the tracker and of the block log together, newest first; a day with blocks only has
  // empty time lists.
  ASSERT_EQ(r.days_size(), 3);
  EXPECT_EQ(r.days(0).date(), today);
  EXPECT_EQ(window_rows(r.days(0).window_times()), (Rows{{"shell", 90}, {"editor", 30}}));
  ASSERT_EQ(r.days(0).block_totals_size(), 1);
  EXPECT_EQ(r.days(0).block_totals(0).target(), "news.example");
  EXPECT_EQ(r.days(0).block_totals(0).kind(), "website");
  EXPECT_EQ(r.days(0).block_totals(0).count(), 1u);
  EXPECT_FALSE(r.days(0).block_totals(0).has_bundle_id());
  EXPECT_EQ(r.days(1).date(), yesterday);
  EXPECT_EQ(r.days(1).website_times(0).seconds_total(), 7u);
  EXPECT_EQ(r.days(1).executable_times(0).seconds_total(), 8u);
  EXPECT_EQ(r.days(1).block_totals_size(), 0);
  EXPECT_EQ(r.days(2).date(), two_days_ago);
  EXPECT_EQ(
      r.days(2).window_times_size() + r.days(2).executable_times_size() + r.days(2).website_times_size(), 0);
  ASSERT_EQ(r.days(2).block_totals_size(), 1);
  EXPECT_EQ(r.days(2).block_totals(0).kind(), "app");
  EXPECT_EQ(r.days(2).block_totals(0).bundle_id(), "org.game");

  // The block log's recent events as it gives them (newest first), with the blocking profile.
  ASSERT_EQ(r.recent_blocks_size(), 2);
  EXPECT_EQ(r.recent_blocks(0).target(), "news.example");
  EXPECT_GE(r.recent_blocks(0).unix_ms(), start);
  EXPECT_EQ(r.recent_blocks(1).unix_ms(), start - 2 * kDayMs);
  EXPECT_EQ(std::vector<std::string>(r.recent_blocks(0).profile_ids().begin(),
                                     r.recent_blocks(0).profile_ids().end()),
            std::vector<std::string>{"p1"});
  EXPECT_EQ(r.recent_blocks(1).kind(), "app");
  EXPECT_EQ(r.recent_blocks(1).bundle_id(), "org.game");

  // The profile switched on and blocking: its run, its day and its totals.
  ASSERT_GE(r.profile_runs_size(), 1);
  EXPECT_EQ(r.profile_runs(0).profile_id(), "p1");
  EXPECT_EQ(r.profile_runs(0).state(), pb::PROFILE_ACTIVITY_STATE_BLOCKING);
  EXPECT_FALSE(r.profile_runs(0).has_end_unix_ms());
  ASSERT_EQ(r.profile_totals_size(), 1);
  EXPECT_EQ(r.profile_totals(0).profile_name(), "Profile p1");
  EXPECT_EQ(r.profile_totals(0).current_state(), pb::PROFILE_ACTIVITY_STATE_BLOCKING);
  EXPECT_TRUE(r.profile_totals(0).has_current_streak_since_unix_ms());
  EXPECT_GE(r.profile_totals(0).block_count_total(), 1u);

  ASSERT_EQ(r.profile_days_size(), 1);
  EXPECT_EQ(r.profile_days(0).date(), today);
  ASSERT_EQ(r.profile_days(0).profiles_size(), 1);
  EXPECT_EQ(r.profile_days(0).profiles(0).profile_id(), "p1");
  EXPECT_EQ(r.profile_days(0).profiles(0).block_count(), 1u);
}

backend::DayBuckets day_with(std::uint32_t screen, const std::string& app) {
  backend::DayBuckets d;
  d.screen_hours = std::vector<std::uint32_t>(24, 0);
  d.screen_hours[9] = screen;
  d.app_hours[app] = std::vector<std::uint32_t>(24, 0);
  d.app_hours[app][9] = screen;
  d.app_hours["unused"] = std::vector<std::uint32_t>(24, 0);
  d.site_hours["docs.example"] = {0, 4};
  d.app_spans.keys = {app};
  d.app_spans.spans = {{0, 100, 200}, {3, 300, 400}};
  d.site_spans.keys = {"docs.example"};
  d.site_spans.spans = {{0, 150, 160}};
  return d;
}

TEST(UsageDetail, TheTrackersDaysNewestFirstEachOnceSpansWhenAsked) {
  UsageServer s;
  backend::DesktopStatisticsSnapshot snap;
  snap.days["2024-05-01"] = std::make_shared<const backend::DayBuckets>(day_with(60, "editor"));
  snap.days["2024-05-02"] = std::make_shared<const backend::DayBuckets>(day_with(70, "shell"));
  snap.days["2024-05-03"] = std::make_shared<const backend::DayBuckets>(day_with(80, "game"));
  s.tracker->publish(snap);

  auto dates_of = [](const pb::GetDesktopUsageDetailResponse& r) {
    std::vector<std::string> out;
    for (const auto& d : r.days()) out.push_back(d.date());
    return out;
  };
  auto chosen = s.detail({"2024-05-01", "2024-05-03", "2024-05-01", "2024-05-09"}, false);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(dates_of(*chosen), (std::vector<std::string>{"2024-05-03", "2024-05-01"}));
  const auto& day = chosen->days(0);
  ASSERT_EQ(day.screen_hours_size(), 24);
  EXPECT_EQ(day.screen_hours(9), 80u);
  ASSERT_EQ(day.app_hours_size(), 1) << "an application with no second in any hour is left out";
  EXPECT_EQ(day.app_hours(0).key(), "game");
  ASSERT_EQ(day.site_hours_size(), 1);
  EXPECT_EQ(day.site_hours(0).seconds(1), 4u);
  EXPECT_EQ(day.app_spans_size() + day.site_spans_size(), 0) << "no spans unless asked for";

  auto every = s.detail({}, true);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(dates_of(*every), (std::vector<std::string>{"2024-05-03", "2024-05-02", "2024-05-01"}));
  ASSERT_EQ(every->days(1).app_spans_size(), 1) << "the span with no key is left out";
  EXPECT_EQ(every->days(1).app_spans(0).key(), "shell");
  EXPECT_EQ(every->days(1).app_spans(0).end_unix_ms(), 200u);
  ASSERT_EQ(every->days(1).site_spans_size(), 1);
  EXPECT_EQ(every->days(1).site_spans(0).start_unix_ms(), 150u);

  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-1-01", ""}) {
    auto refused = s.detail({"2024-05-01", bad}, false);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), std::string("not a YYYY-MM-DD date: ") + bad);
  }
  auto leap = s.detail({"2024-02-29"}, false);
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->days_size(), 0);
}

TEST(UsageWatch, AnItemAtOnceThenOneForEachChangeOfAnySource) {
  UsageServer s;
  auto items = s.watch();
  ASSERT_TRUE(items);
  auto first = s.next(items);
  EXPECT_EQ(first.recent_blocks_size(), 0);
  EXPECT_EQ(first.probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_UNAVAILABLE);

  auto after_block = s.next_after(
      items, [&] { return s.blocks->change_waiters(); },
      [&] { s.blocks->record_event(bl::BlockKind::Dns, "ads.example", std::nullopt, 0, std::nullopt); });
  ASSERT_EQ(after_block.recent_blocks_size(), 1);
  EXPECT_EQ(after_block.recent_blocks(0).kind(), "dns");
  EXPECT_EQ(after_block.recent_blocks(0).target(), "ads.example");

  auto after_state = s.next_after(
      items, [&] { return s.server().activity_log()->change_waiters(); },
      [&] { s.switch_on_a_blocking_profile("p2"); });
  ASSERT_GE(after_state.profile_runs_size(), 1);
  EXPECT_EQ(after_state.profile_runs(0).profile_id(), "p2");

  backend::DesktopStatisticsSnapshot snap;
  snap.window_buckets = {{"editor", 5}};
  s.tracker->publish(snap);
  auto after_snapshot = s.next(items);
  EXPECT_EQ(window_rows(after_snapshot.window_times()), (Rows{{"editor", 5}}));
  EXPECT_EQ(after_snapshot.recent_blocks_size(), 1) << "the logs as they are now";
}

TEST(UsageWatch, ASubscriberThatFellBehindGetsNoErrorAndGoesOn) {
  UsageServer s;
  auto items = s.watch();
  ASSERT_TRUE(items);
  (void)s.next(items);
  // More snapshots than the broadcast keeps (256): the first four are dropped for this stream.
  for (std::uint64_t i = 0; i < 260; ++i) {
    backend::DesktopStatisticsSnapshot snap;
    snap.window_buckets = {{"w", i}};
    s.tracker->publish(snap);
  }
  EXPECT_EQ(window_rows(s.next(items).window_times()), (Rows{{"w", 4}}));
  EXPECT_EQ(window_rows(s.next(items).window_times()), (Rows{{"w", 5}}));
}

TEST(UsageWatch, ACallCancelledWhileWaitingEndsAllThreeWaits) {
  UsageServer s;
  auto items = s.watch();
  ASSERT_TRUE(items);
  (void)s.next(items);
  auto strand = asio::make_strand(s.runtime().executor());
  asio::cancellation_signal signal;
  std::promise<bool> aborted;
  asio::co_spawn(strand, items->next(),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, auto) { aborted.set_value(e != nullptr); }));
  auto& activity_log = *s.server().activity_log();
  for (int i = 0; i < 10'000 && (s.blocks->change_waiters() == 0 || activity_log.change_waiters() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.blocks->change_waiters(), 1u);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(aborted.get_future().get()) << "the wait ends as cancelled, not with an item";
  EXPECT_EQ(s.blocks->change_waiters(), 0u);
  EXPECT_EQ(activity_log.change_waiters(), 0u);
  items.reset();
  // Nothing of the dropped stream is woken any more.
  s.blocks->record_event(bl::BlockKind::Website, "late.example", std::nullopt, 0, std::nullopt);
  s.tracker->publish({});
}

}  // namespace
}  // namespace vantrel_daemon_server
