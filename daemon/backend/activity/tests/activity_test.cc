// The profile activity log and the block log.
#include <gmock/gmock.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ctime>
#include <limits>

#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/storage/tests/store_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace profile_activity;
using namespace block_log;

// Every test here runs one hour east of UTC, without daylight saving.
class Activity : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC-1", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    StoreTest::TearDown();
  }
  std::optional<std::string> saved_tz_;
};

// 2026-03-10 12:00:00 local (11:00 UTC).
constexpr std::uint64_t kNoon = 1773140400000;

// The stored form of a log's state: its days' totals listed in profile-id order.
Persisted stored_form(const Inner& in) {
  Persisted p;
  p.runs.assign(in.runs.begin(), in.runs.end());
  p.live = in.live;
  p.lifetime = in.lifetime;
  for (const auto& [date, totals] : in.days) {
    auto& list = p.days[date];
    for (const auto& [id, t] : totals) list.push_back(t);
  }
  return p;
}

// A log whose texts need every kind of escape: quotes, backslashes, control characters, text beyond
// ASCII and a byte that is no UTF-8, figures at their limits, a date without totals, entries with and
// without their optional members.
Inner awkward_log() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  const std::string names[] = {"Deep \"work\" \\ now", "line\nbreak\ttab\x01\x1f\x7f/",
                               "\xc3\x9c"
                               "ben \xe2\x80\x93 \xe9\x9b\x86\xe4\xb8\xad \xf0\x9f\x8e\xaf",
                               "bad \xff byte", ""};
  const std::string ids[] = {"p", "q\"\\", "\xe9\x9b\x86", "z", "{\"x\":1,"};
  Inner in;
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const std::string& id = ids[i];
    const std::string& name = names[i];
    in.live[id] = Live{name, static_cast<ProfileState>(i % 3), 10 + i,
                       i % 2 ? std::optional<std::uint64_t>(5 + i) : std::nullopt, i == 3 ? kMax : 20 + i};
    in.lifetime[id] =
        Lifetime{name,
                 i,
                 i == 1 ? kMax : 2 * i,
                 static_cast<std::uint32_t>(i),
                 4 * i,
                 5 + i,
                 6 + i,
                 i == 2 ? kMax32 : static_cast<std::uint32_t>(7 * i),
                 i % 2 ? std::optional<std::string>("2026-03-1" + std::to_string(i)) : std::nullopt,
                 static_cast<std::uint32_t>(8 * i),
                 static_cast<std::uint32_t>(9 * i)};
    in.runs.push_back(Run{id, name, i % 2 ? ProfileState::Armed : ProfileState::Blocking, 100 * i,
                          i % 3 ? std::optional<std::uint64_t>(100 * i + 50) : std::nullopt});
    in.days["2026-03-09"][id] = DayTotals{id, name, i, 2 * i, static_cast<std::uint32_t>(3 * i)};
    if (i % 2) in.days["2026-03-10"][id] = DayTotals{id, name, kMax, 0, kMax32};
  }
  in.days["2026-03-08"];  // a date left without totals
  return in;
}

TEST_F(Activity, LocalDatesAndTimes) {
  EXPECT_EQ(local_hhmm(0), "01:00");
  EXPECT_EQ(local_iso_date(0), "1970-01-01");
  EXPECT_EQ(local_hhmm(kNoon - 4 * 3600 * 1000 - 51 * 60 * 1000), "07:09");
  EXPECT_EQ(local_iso_date(kNoon), "2026-03-10");
  EXPECT_EQ(local_date_of(kNoon),
            std::chrono::year_month_day(std::chrono::year(2026), std::chrono::March, std::chrono::day(10)));
  // An instant no calendar can hold is dated today.
  EXPECT_EQ(local_date_of(std::numeric_limits<std::uint64_t>::max()), local_date_of(unix_ms_now()));
  EXPECT_EQ(day_after("2026-02-28"), "2026-03-01");
  EXPECT_EQ(day_after("2024-12-31"), "2025-01-01");
  Lifetime l;
  l.last_on_date = "2026-03-08";
  l.day_streak = 4;
  EXPECT_EQ(day_streak_as_of(l, "2026-03-09"), 4u);
  EXPECT_EQ(day_streak_as_of(l, "2026-03-10"), 0u);
  EXPECT_EQ(l.day_streak, 4u);
}

TEST_F(Activity, RunsAndStreaks) {
  auto log = ProfileActivityLog::create();
  log->observe(kNoon, {{"p", "Work", ProfileState::Off}});
  auto in = log->inner_copy();
  EXPECT_EQ(in.lifetime.at("p").first_seen_unix_ms, kNoon);
  EXPECT_FALSE(in.live.at("p").streak_since_unix_ms.has_value());

  log->observe(kNoon + 1000, {{"p", "Work", ProfileState::Armed}});
  log->observe(kNoon + 2000, {{"p", "Work", ProfileState::Blocking}});
  in = log->inner_copy();
  ASSERT_EQ(in.runs.size(), 2u);
  EXPECT_EQ(in.runs[1].end_unix_ms, kNoon + 2000);  // the armed run ended
  EXPECT_EQ(in.runs[0].state, ProfileState::Blocking);
  EXPECT_EQ(in.live.at("p").streak_since_unix_ms, kNoon + 1000);  // the streak continues
  EXPECT_EQ(in.lifetime.at("p").streak_count, 1u);

  // Off, then blocking again exactly 120000 ms later: the run is reopened, no new streak.
  log->observe(kNoon + 10'000, {{"p", "Work", ProfileState::Off}});
  EXPECT_EQ(log->inner_copy().lifetime.at("p").longest_streak_ms, 9000u);
  log->observe(kNoon + 130'000, {{"p", "Work", ProfileState::Blocking}});
  in = log->inner_copy();
  EXPECT_FALSE(in.runs[0].end_unix_ms.has_value());
  EXPECT_EQ(in.runs[0].start_unix_ms, kNoon + 2000);
  EXPECT_EQ(in.live.at("p").streak_since_unix_ms, kNoon + 2000);
  EXPECT_EQ(in.lifetime.at("p").streak_count, 1u);

  // 120001 ms later: a new run and a new streak.
  log->observe(kNoon + 140'000, {{"p", "Work", ProfileState::Off}});
  log->observe(kNoon + 260'001, {{"p", "Work", ProfileState::Blocking}});
  in = log->inner_copy();
  EXPECT_EQ(in.runs[0].start_unix_ms, kNoon + 260'001);
  EXPECT_EQ(in.lifetime.at("p").streak_count, 2u);

  // A profile missing from an observe while on is turned off; renaming renames all of its runs.
  log->observe(kNoon + 300'000, {{"q", "Other", ProfileState::Off}});
  in = log->inner_copy();
  EXPECT_EQ(in.live.at("p").state, ProfileState::Off);
  log->observe(kNoon + 301'000, {{"p", "Renamed", ProfileState::Off}});
  for (const auto& r : log->inner_copy().runs)
    if (r.profile_id == "p") {
      EXPECT_EQ(r.profile_name, "Renamed");
    }
}

TEST_F(Activity, AccrualAcrossMidnightAndSubSecondSegments) {
  auto log = ProfileActivityLog::create();
  const std::uint64_t before_midnight = kNoon + 12 * 3600 * 1000 - 30'000;  // 23:59:30 local
  log->observe(before_midnight, {{"p", "Night", ProfileState::Blocking}});
  auto snap = log->snapshot(before_midnight + 60'000);
  ASSERT_EQ(snap.days.size(), 2u);
  EXPECT_EQ(snap.days.at("2026-03-10")[0].blocking_seconds, 30u);
  EXPECT_EQ(snap.days.at("2026-03-11")[0].blocking_seconds, 30u);
  EXPECT_EQ(log->inner_copy().lifetime.at("p").day_streak, 2u);

  auto log2 = ProfileActivityLog::create();
  log2->observe(kNoon, {{"p", "x", ProfileState::Armed}});
  log2->tick(kNoon + 999);
  EXPECT_EQ(log2->inner_copy().lifetime.at("p").armed_seconds, 0u);
  log2->tick(kNoon + 999 + 1500);
  EXPECT_EQ(log2->inner_copy().lifetime.at("p").armed_seconds, 1u);
}

TEST_F(Activity, TickSavesOnlyAfterSixtyCreditedSeconds) {
  const fs::path path = file("profile_activity.json");
  auto log = ProfileActivityLog::load(path);
  // Saves are written by the log's writer: flush() waits for the ones asked for so far.
  log->tick(kNoon);
  log->flush();
  EXPECT_FALSE(fs::exists(path));  // nothing on: never saves
  log->observe(kNoon, {{"p", "x", ProfileState::Blocking}});
  log->flush();
  ASSERT_TRUE(fs::exists(path));  // a change saves
  fs::remove(path);
  log->tick(kNoon + 59'000);
  log->flush();
  EXPECT_FALSE(fs::exists(path));
  log->tick(kNoon + 60'000);
  log->flush();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(Activity, LoadingRepairsProfilesThatWereOn) {
  const fs::path path = file("profile_activity.json");
  write(
      path,
      R"({"live": {"p": {"accrued_to_unix_ms": 1000, "name": "x", "run_since_unix_ms": 600, "state": "blocking", "streak_since_unix_ms": 400}},
    "lifetime": {"p": {}, "q": {}},
    "runs": [{"profile_id": "p", "profile_name": "x", "state": "blocking", "start_unix_ms": 600},
             {"profile_id": "z", "profile_name": "z", "state": "armed", "start_unix_ms": 50, "end_unix_ms": null}],
    "days": {"2026-01-01": [{"profile_id": "p", "block_count": 1}, {"profile_id": "p", "block_count": 7}]},
    "schema_version": 1})");
  auto log = ProfileActivityLog::load(path);
  const auto in = log->inner_copy();
  EXPECT_EQ(in.runs[0].end_unix_ms, 1000u);
  EXPECT_EQ(in.runs[1].end_unix_ms, 50u);  // no live entry: closed with zero length
  EXPECT_GE(in.lifetime.at("p").longest_streak_ms, 600u);
  EXPECT_GE(in.lifetime.at("p").last_on_unix_ms, 1000u);
  EXPECT_EQ(in.live.at("p").state, ProfileState::Off);
  EXPECT_FALSE(in.live.at("p").streak_since_unix_ms.has_value());
  EXPECT_EQ(in.live.at("p").run_since_unix_ms, 1000u);
  EXPECT_EQ(in.lifetime.at("q"), Lifetime{});
  EXPECT_EQ(in.days.at("2026-01-01").at("p").block_count, 7u);  // the later entry wins

  write(path, R"({"schema_version": 2, "runs": [{"bad": 1}]})");
  EXPECT_TRUE(ProfileActivityLog::load(path)->inner_copy().lifetime.empty());
}

TEST_F(Activity, TheLogKeepsBoundedHistory) {
  auto log = ProfileActivityLog::create();
  // 4001 armed runs (each begun more than 120 s after the last ended), over more than 30 days.
  for (int i = 0; i < 8002; ++i) {
    const std::uint64_t t = kNoon + static_cast<std::uint64_t>(i) * 400'000;
    log->observe(t, {{"p", "x", i % 2 ? ProfileState::Off : ProfileState::Armed}});
  }
  const auto in = log->inner_copy();
  EXPECT_EQ(in.runs.size(), kMaxRuns);
  EXPECT_EQ(in.runs.back().start_unix_ms, kNoon + 2 * 400'000);  // the oldest run was pushed out
  EXPECT_EQ(in.days.size(), profile_activity::kMaxDays);
}

TEST_F(Activity, BlocksAreAttributedDeduplicatedAndBounded) {
  std::uint64_t now = kNoon;
  auto activity = ProfileActivityLog::create();
  auto blocks = BlockLog::load(file("block_events.json"));
  blocks->set_clock_for_test([&] { return now; });
  blocks->attach_activity_log(activity);
  activity->observe(now, {{"p", "Work", ProfileState::Blocking}, {"q", "Off", ProfileState::Off}});

  blocks->record_event(BlockKind::Website, "news.example", std::nullopt, now, std::nullopt);
  blocks->record_event(BlockKind::Website, "news.example", std::nullopt, now - 1999,
                       std::nullopt);  // duplicate
  ASSERT_EQ(blocks->recent_events().size(), 1u);
  EXPECT_EQ(blocks->recent_events()[0].profile_ids, std::vector<std::string>{"p"});
  blocks->record_event(BlockKind::Website, "news.example", std::nullopt, now - 2000, std::nullopt);
  EXPECT_EQ(blocks->recent_events().size(), 2u);
  EXPECT_EQ(blocks->recent_events()[1].unix_ms, now - 2000);  // older events go behind newer ones

  // A disguise is not a duplicate of a plain event; an empty bundle id is stored as none.
  blocks->record_event(BlockKind::App, "game", std::string_view(""), 0, std::nullopt);
  blocks->record_event(BlockKind::App, "game", std::nullopt, 0,
                       Disguise{"game*", "/tmp/x", "build-id", "game"});
  EXPECT_EQ(blocks->recent_events().size(), 4u);
  EXPECT_FALSE(blocks->recent_events()[0].bundle_id.has_value());

  // Attribution stops after 120000 ms.
  blocks->record_event(BlockKind::Dns, "old.example", std::nullopt, now - 120'000, std::nullopt);
  blocks->record_event(BlockKind::Dns, "older.example", std::nullopt, now - 120'001, std::nullopt);
  for (const auto& e : blocks->recent_events()) {
    if (e.target == "old.example") {
      EXPECT_EQ(e.profile_ids, std::vector<std::string>{"p"});
    }
    if (e.target == "older.example") {
      EXPECT_TRUE(e.profile_ids.empty());
    }
  }
  EXPECT_EQ(activity->snapshot(now).totals[1].block_count_today, 5u);  // "Work" sorts after "Off"

  // An empty target records nothing; the file round-trips.
  blocks->record_event(BlockKind::App, "", std::nullopt, 0, std::nullopt);
  EXPECT_EQ(blocks->recent_events().size(), 6u);
  auto reloaded = BlockLog::load(file("block_events.json"));
  EXPECT_EQ(reloaded->recent_events(), blocks->recent_events());
  EXPECT_EQ(reloaded->day_stats(), blocks->day_stats());
  EXPECT_EQ(mode_of(file("block_events.json")), 0600u);

  for (int i = 0; i < 1001; ++i) {
    now += 3000;
    blocks->record_event(BlockKind::Website, "many.example", std::nullopt, 0, std::nullopt);
  }
  EXPECT_EQ(blocks->recent_events().size(), kMaxRecent);
}

TEST_F(Activity, DayStatsOrderAndMergedLoading) {
  write(file("block_events.json"), R"({"days": {"2026-01-01": [
      {"target": "B", "kind": "website", "count": 3, "bundle_id": null},
      {"target": "C", "kind": "website", "count": 5},
      {"target": "A", "kind": "app", "count": 1, "bundle_id": "a.id"},
      {"target": "A", "kind": "app", "count": 2, "bundle_id": null}]}, "recent": []})");
  auto log = BlockLog::load(file("block_events.json"));
  const auto stats = log->day_stats().at("2026-01-01");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].target, "C");
  EXPECT_EQ(stats[1], (BlockDayStat{"A", BlockKind::App, 3, "a.id"}));
  EXPECT_EQ(stats[2].target, "B");

  write(file("block_events.json"), R"({"schema_version": 2, "recent": []})");
  auto newer = BlockLog::load(file("block_events.json"));
  EXPECT_TRUE(newer->day_stats().empty());
  newer->record_event(BlockKind::App, "x", std::nullopt, 0, std::nullopt);
  EXPECT_THAT(read(file("block_events.json")), ::testing::HasSubstr("\"schema_version\":1"));
}

TEST_F(Activity, RecordingWakesWaitersAndADuplicateDoesNot) {
  auto log = BlockLog::create();
  asio::io_context io;
  int woke = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await log->changed();
        ++woke;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  io.restart();
  log->record_event(BlockKind::Website, "a.example", std::nullopt, 0, std::nullopt);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(woke, 1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await log->changed();
        ++woke;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(10));
  io.restart();
  log->record_event(BlockKind::Website, "a.example", std::nullopt, 0, std::nullopt);  // a duplicate
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(woke, 1);
  log->record_event(BlockKind::Website, "b.example", std::nullopt, 0, std::nullopt);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke, 2);
}

// The stored document byte for byte, and a save that reuses the texts it rendered before writing
// exactly what a save from nothing writes, through new, changed, duplicate and dropped runs and
// entries.
// A compilation reports its profiles in id order, and the log then walks its entries beside them;
// any other order is looked up one by one. Both must leave the log alike, whatever happens between
// two reports: profiles switched on and off, renamed, gone while on, added before and after the
// others. At most one profile changes per report, so the order of the runs it opens is the same.
TEST_F(Activity, ProfilesReportedInIdOrderLeaveTheLogAsAnyOtherOrder) {
  auto walked = ProfileActivityLog::create();
  auto looked_up = ProfileActivityLog::create();
  std::map<std::string, std::pair<std::string, ProfileState>> now_known = {
      {"b", {"B", ProfileState::Off}}, {"d", {"D", ProfileState::Armed}}, {"f", {"F", ProfileState::Off}}};
  struct Step {
    std::string id;
    std::optional<std::pair<std::string, ProfileState>> to;  // none: the profile is gone
  };
  const Step steps[] = {
      {"d", std::pair{"D", ProfileState::Blocking}},
      {"a", std::pair{"A", ProfileState::Armed}},
      {"g", std::pair{"G", ProfileState::Off}},
      {"f", std::nullopt},
      {"b", std::pair{"B2", ProfileState::Off}},
      {"b", std::pair{"B2", ProfileState::Blocking}},
      {"d", std::pair{"D", ProfileState::Off}},
      {"a", std::nullopt},
      {"f", std::pair{"F", ProfileState::Armed}},
      {"c", std::pair{"C", ProfileState::Blocking}},
      {"c", std::pair{"C3", ProfileState::Blocking}},
      {"g", std::pair{"G", ProfileState::Armed}},
      {"", std::nullopt},
  };
  std::uint64_t t = kNoon;
  for (const auto& step : steps) {
    if (!step.id.empty()) {
      if (step.to)
        now_known[step.id] = *step.to;
      else
        now_known.erase(step.id);
    }
    std::vector<ObservedProfile> in_order;
    for (const auto& [id, v] : now_known) in_order.push_back({id, v.first, v.second});
    std::vector<ObservedProfile> reversed(in_order.rbegin(), in_order.rend());
    t += 61'000;
    walked->observe(t, in_order);
    looked_up->observe(t, reversed);
    const Inner a = walked->inner_copy(), b = looked_up->inner_copy();
    EXPECT_EQ(a.live, b.live) << "after " << step.id;
    EXPECT_EQ(a.lifetime, b.lifetime) << "after " << step.id;
    EXPECT_EQ(a.days, b.days) << "after " << step.id;
    EXPECT_TRUE(a.runs == b.runs) << "after " << step.id;
  }
  EXPECT_EQ(walked->inner_copy().live.at("c").name, "C3");
  EXPECT_EQ(walked->inner_copy().live.at("b").state, ProfileState::Blocking);
}

// The writer keeps its copy of the last save and brings it up to date before each one: every save
// must still hold the log exactly as it stands, whatever came and went since the one before
// (profiles, runs, renamed entries, totals of new days, days dropped past the kept thirty).
TEST_F(Activity, EverySaveHoldsTheLogAsItStandsThen) {
  const fs::path path = file("profile_activity.json");
  auto log = ProfileActivityLog::load(path);
  auto saved_as_it_stands = [&](const char* step) {
    log->flush();
    EXPECT_EQ(read(path), ProfileActivityLog::render(stored_form(log->inner_copy()))) << step;
  };
  constexpr std::uint64_t kDay = 86'400'000;
  log->observe(kNoon, {{"a", "A", ProfileState::Blocking}, {"c", "C", ProfileState::Armed}});
  saved_as_it_stands("two profiles on");
  log->observe(
      kNoon + kDay / 2,
      {{"a", "A", ProfileState::Blocking}, {"b", "B", ProfileState::Armed}, {"c", "C2", ProfileState::Off}});
  saved_as_it_stands("past midnight: one added, one renamed and off");
  log->forget(kNoon + kDay / 2 + 1000, "a");
  saved_as_it_stands("the first one forgotten");
  log->observe(kNoon + 3 * kDay, {{"b", "B", ProfileState::Armed}, {"d", "D", ProfileState::Blocking}});
  saved_as_it_stands("days later, one after the others");
  log->observe(kNoon + 40 * kDay, {{"0", "Zero", ProfileState::Armed}});
  saved_as_it_stands("past the kept days, one before the others and the rest gone");
  EXPECT_LE(log->inner_copy().days.size(), profile_activity::kMaxDays);
}

// The stored document's bytes for texts that need escaping, as the log has always written them.
TEST_F(Activity, TheStoredDocumentOfAwkwardTextsIsWrittenAsEver) {
  const std::string expected =
      R"~({"days":{"2026-03-08":[],"2026-03-09":[{"armed_seconds":0,"block_count":0,"blocking_second)~"
      R"~(s":0,"profile_id":"p","profile_name":"Deep \"work\" \\ now"},{"armed_seconds":1,"block_cou)~"
      R"~(nt":3,"blocking_seconds":2,"profile_id":"q\"\\","profile_name":"line\nbreak\ttab\u0001\u00)~"
      R"~(1f)~"
      "\x7f"
      R"~(/"},{"armed_seconds":3,"block_count":9,"blocking_seconds":6,"profile_id":"z","profile_name)~"
      R"~(":"bad � byte"},{"armed_seconds":4,"block_count":12,"blocking_seconds":8,"profile_id":"{\")~"
      R"~(x\":1,","profile_name":""},{"armed_seconds":2,"block_count":6,"blocking_seconds":4,"profil)~"
      R"~(e_id":"集","profile_name":"Üben – 集中 🎯"}],"2026-03-10":[{"armed_seconds":184467440737095516)~"
      R"~(15,"block_count":4294967295,"blocking_seconds":0,"profile_id":"q\"\\","profile_name":"line)~"
      R"~(\nbreak\ttab\u0001\u001f)~"
      "\x7f"
      R"~(/"},{"armed_seconds":18446744073709551615,"block_count":4294967295,"blocking_seconds":0,"p)~"
      R"~(rofile_id":"z","profile_name":"bad � byte"}]},"lifetime":{"p":{"armed_seconds":0,"block_co)~"
      R"~(unt":0,"blocking_seconds":0,"day_streak":0,"first_seen_unix_ms":5,"last_on_date":null,"las)~"
      R"~(t_on_unix_ms":6,"longest_day_streak":0,"longest_streak_ms":0,"name":"Deep \"work\" \\ now")~"
      R"~(,"streak_count":0},"q\"\\":{"armed_seconds":1,"block_count":7,"blocking_seconds":184467440)~"
      R"~(73709551615,"day_streak":8,"first_seen_unix_ms":6,"last_on_date":"2026-03-11","last_on_uni)~"
      R"~(x_ms":7,"longest_day_streak":9,"longest_streak_ms":4,"name":"line\nbreak\ttab\u0001\u001f)~"
      "\x7f"
      R"~(/","streak_count":1},"z":{"armed_seconds":3,"block_count":21,"blocking_seconds":6,"day_str)~"
      R"~(eak":24,"first_seen_unix_ms":8,"last_on_date":"2026-03-13","last_on_unix_ms":9,"longest_da)~"
      R"~(y_streak":27,"longest_streak_ms":12,"name":"bad � byte","streak_count":3},"{\"x\":1,":{"ar)~"
      R"~(med_seconds":4,"block_count":28,"blocking_seconds":8,"day_streak":32,"first_seen_unix_ms":)~"
      R"~(9,"last_on_date":null,"last_on_unix_ms":10,"longest_day_streak":36,"longest_streak_ms":16,)~"
      R"~("name":"","streak_count":4},"集":{"armed_seconds":2,"block_count":4294967295,"blocking_seco)~"
      R"~(nds":4,"day_streak":16,"first_seen_unix_ms":7,"last_on_date":null,"last_on_unix_ms":8,"lon)~"
      R"~(gest_day_streak":18,"longest_streak_ms":8,"name":"Üben – 集中 🎯","streak_count":2}},"live":{)~"
      R"~("p":{"accrued_to_unix_ms":20,"name":"Deep \"work\" \\ now","run_since_unix_ms":10,"state":)~"
      R"~("off","streak_since_unix_ms":null},"q\"\\":{"accrued_to_unix_ms":21,"name":"line\nbreak\tt)~"
      R"~(ab\u0001\u001f)~"
      "\x7f"
      R"~(/","run_since_unix_ms":11,"state":"armed","streak_since_unix_ms":6},"z":{"accrued_to_unix_)~"
      R"~(ms":18446744073709551615,"name":"bad � byte","run_since_unix_ms":13,"state":"off","streak_)~"
      R"~(since_unix_ms":8},"{\"x\":1,":{"accrued_to_unix_ms":24,"name":"","run_since_unix_ms":14,"s)~"
      R"~(tate":"armed","streak_since_unix_ms":null},"集":{"accrued_to_unix_ms":22,"name":"Üben – 集中 )~"
      R"~(🎯","run_since_unix_ms":12,"state":"blocking","streak_since_unix_ms":null}},"runs":[{"end_u)~"
      R"~(nix_ms":null,"profile_id":"p","profile_name":"Deep \"work\" \\ now","start_unix_ms":0,"sta)~"
      R"~(te":"blocking"},{"end_unix_ms":150,"profile_id":"q\"\\","profile_name":"line\nbreak\ttab\u)~"
      R"~(0001\u001f)~"
      "\x7f"
      R"~(/","start_unix_ms":100,"state":"armed"},{"end_unix_ms":250,"profile_id":"集","profile_name")~"
      R"~(:"Üben – 集中 🎯","start_unix_ms":200,"state":"blocking"},{"end_unix_ms":null,"profile_id":"z)~"
      R"~(","profile_name":"bad � byte","start_unix_ms":300,"state":"armed"},{"end_unix_ms":450,"pro)~"
      R"~(file_id":"{\"x\":1,","profile_name":"","start_unix_ms":400,"state":"blocking"}],"schema_ve)~"
      R"~(rsion":1})~";
  const Inner in = awkward_log();
  EXPECT_EQ(ProfileActivityLog::render(stored_form(in)), expected);
  RenderedTexts kept;
  EXPECT_EQ(ProfileActivityLog::render(in, kept), expected);
  EXPECT_EQ(ProfileActivityLog::render(in, kept), expected) << "from the kept texts";
  // The pieces are what the writer writes.
  std::string joined;
  for (std::string_view piece : kept.pieces) joined += piece;
  EXPECT_EQ(joined, expected);
  // Read back, the document gives the same state.
  auto back = ProfileActivityLog::decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(ProfileActivityLog::render(*back), expected);
  EXPECT_EQ(back->days.size(), 3u);
}

TEST_F(Activity, TheStoredDocumentIsTheSameWhetherRunsAreRenderedAgainOrKept) {
  Persisted p;
  p.runs = {profile_activity::Run{"p", "Work \"deep\"", ProfileState::Blocking, 500, std::nullopt},
            profile_activity::Run{"q", "runs", ProfileState::Armed, 100, 200}};
  p.live["runs"] = Live{"Work", ProfileState::Armed, 10, 5, 20};
  p.lifetime["p"] = Lifetime{"Work", 1, 2, 3, 4, 5, 6, 7, "2026-03-10", 8, 9};
  p.days["2026-03-10"] = {DayTotals{"q", "Q", 1, 2, 3}, DayTotals{"p", "P", 4, 5, 6}};
  EXPECT_EQ(
      ProfileActivityLog::render(p),
      R"({"days":{"2026-03-10":[{"armed_seconds":4,"block_count":6,"blocking_seconds":5,"profile_id":"p","profile_name":"P"},)"
      R"({"armed_seconds":1,"block_count":3,"blocking_seconds":2,"profile_id":"q","profile_name":"Q"}]},)"
      R"("lifetime":{"p":{"armed_seconds":1,"block_count":7,"blocking_seconds":2,"day_streak":8,"first_seen_unix_ms":5,)"
      R"("last_on_date":"2026-03-10","last_on_unix_ms":6,"longest_day_streak":9,"longest_streak_ms":4,"name":"Work",)"
      R"("streak_count":3}},"live":{"runs":{"accrued_to_unix_ms":20,"name":"Work","run_since_unix_ms":10,)"
      R"("state":"armed","streak_since_unix_ms":5}},"runs":[{"end_unix_ms":null,"profile_id":"p",)"
      R"("profile_name":"Work \"deep\"","start_unix_ms":500,"state":"blocking"},{"end_unix_ms":200,)"
      R"("profile_id":"q","profile_name":"runs","start_unix_ms":100,"state":"armed"}],"schema_version":1})");

  Inner in;
  in.runs.assign(p.runs.begin(), p.runs.end());
  in.live = p.live;
  in.lifetime = p.lifetime;
  for (const auto& t : p.days["2026-03-10"]) in.days["2026-03-10"][t.profile_id] = t;
  RenderedTexts kept;
  auto saved_alike = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(ProfileActivityLog::render(in, kept), ProfileActivityLog::render(stored_form(in)));
    RunTexts distinct;
    for (const auto& r : in.runs) distinct.emplace(r, "");
    EXPECT_EQ(kept.runs.size(), distinct.size());  // the texts of exactly the runs it holds
    EXPECT_EQ(kept.lifetime.size(), in.lifetime.size());
    EXPECT_EQ(kept.live.size(), in.live.size());
  };
  saved_alike("first save");
  saved_alike("nothing changed");
  in.runs[0].end_unix_ms = 900;
  saved_alike("the open run closed");
  in.runs.insert(in.runs.begin(), profile_activity::Run{"p", "Work", ProfileState::Armed, 900, std::nullopt});
  in.runs.push_back(in.runs.back());
  saved_alike("a new run and a duplicate");
  in.runs.pop_back();
  in.runs.pop_back();
  saved_alike("runs dropped");
  in.runs.push_back(profile_activity::Run{"n", "New", ProfileState::Armed, 950, 990});
  in.runs.push_back(in.runs.back());
  saved_alike("a new run twice");
  in.runs.pop_back();
  in.runs.pop_back();
  saved_alike("both dropped");
  in.lifetime["a"] = Lifetime{"A", 0, 0, 0, 0, 1, 0, 0, std::nullopt, 0, 0};
  in.lifetime["p"].blocking_seconds = 60;
  in.live["p"] = Live{"Work", ProfileState::Blocking, 900, 500, 960};
  saved_alike("totals changed, an entry before and one after the kept one");
  in.live[R"(x{"accrued_to_unix_ms":1,)"] = Live{"{\"accrued_to_unix_ms\":7,", ProfileState::Armed, 1, 1, 9};
  saved_alike("an id and a name that spell the accrual's key");
  in.live["p"].accrued_to_unix_ms = 123456789;
  in.live[R"(x{"accrued_to_unix_ms":1,)"].accrued_to_unix_ms = 10;
  saved_alike("only the accruals moved, to longer figures");
  in.live["p"].accrued_to_unix_ms = 5;
  saved_alike("only an accrual moved, to a shorter figure");
  in.live["p"].accrued_to_unix_ms = 6;
  in.live["p"].state = ProfileState::Armed;
  saved_alike("the accrual and the state moved");
  in.lifetime[R"(x,"last_on_unix_ms":1,)"] =
      Lifetime{",\"last_on_unix_ms\":2,", 0, 0, 0, 0, 1, 3, 0, ",\"last_on_unix_ms\":4,", 0, 0};
  saved_alike("an id, a name and a date that spell the last-on key");
  in.lifetime["p"].last_on_unix_ms = 1773140400000;
  in.lifetime[R"(x,"last_on_unix_ms":1,)"].last_on_unix_ms = 12;
  saved_alike("only the last-on instants moved, to longer figures");
  in.lifetime["p"].last_on_unix_ms = 7;
  saved_alike("only a last-on instant moved, to a shorter figure");
  in.lifetime["p"].last_on_unix_ms = 8;
  in.lifetime["p"].last_on_date = "2026-03-11";
  saved_alike("the last-on instant and date moved");
  in.lifetime.erase("p");
  in.live.erase("runs");
  saved_alike("entries dropped");
  in.runs.clear();
  in.lifetime.clear();
  in.live.clear();
  in.days.clear();
  saved_alike("nothing left");
  EXPECT_TRUE(kept.runs.empty());
  EXPECT_EQ(ProfileActivityLog::render(in, kept),
            R"({"days":{},"lifetime":{},"live":{},"runs":[],"schema_version":1})");
}

// Thirty days of totals for a few hundred profiles, changed at random between saves: every save from
// the kept texts holds the same bytes as the document rendered whole, whatever came, went or moved.
TEST_F(Activity, KeptTextsFollowEveryChangeAcrossManyDaysAndProfiles) {
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&seed](std::uint64_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % bound;
  };
  const std::string names[] = {"Plain",
                               "Deep \"work\"",
                               "back\\slash",
                               "tab\there\n",
                               "\xe9\x9b\x86\xe4\xb8\xad",
                               "\xf0\x9f\x8e\xaf",
                               "bad \xfe",
                               ""};
  auto id_of = [](std::uint64_t n) { return "id-" + std::to_string(n); };
  auto date_of = [](std::uint64_t d) {
    return std::string("2026-02-") + (d < 10 ? "0" : "") + std::to_string(d);
  };
  Inner in;
  RenderedTexts kept;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t changes = round == 0 ? 3000 : next(40);
    for (std::uint64_t c = 0; c < changes; ++c) {
      const std::string id = id_of(next(300));
      const std::string& name = names[next(std::size(names))];
      switch (next(8)) {
        case 0:
          in.live[id] = Live{name, static_cast<ProfileState>(next(3)), next(1000), std::nullopt, next(5000)};
          break;
        case 1:
          in.lifetime[id] =
              Lifetime{name, next(100), next(100), 1, 2, 3, next(1'000'000), 4, std::nullopt, 5, 6};
          break;
        case 2:
          if (auto it = in.live.find(id); it != in.live.end()) it->second.accrued_to_unix_ms += next(100'000);
          if (auto it = in.lifetime.find(id); it != in.lifetime.end()) it->second.last_on_unix_ms += next(99);
          break;
        case 3: {
          auto& day = in.days[date_of(1 + next(28))][id];
          day = DayTotals{id, name, day.armed_seconds + next(60), day.blocking_seconds, day.block_count + 1};
          break;
        }
        case 4:
          in.live.erase(id);
          in.lifetime.erase(id);
          if (auto d = in.days.find(date_of(1 + next(28))); d != in.days.end()) d->second.erase(id);
          break;
        case 5:
          if (next(4) == 0)
            in.days.erase(date_of(1 + next(28)));
          else
            in.days[date_of(1 + next(28))];  // a date without totals
          break;
        case 6:
          in.runs.push_front(
              profile_activity::Run{id, name, ProfileState::Armed, next(1000),
                                    next(2) ? std::optional<std::uint64_t>(next(5000)) : std::nullopt});
          break;
        default:
          if (!in.runs.empty()) in.runs.pop_back();
          break;
      }
    }
    ASSERT_EQ(ProfileActivityLog::render(in, kept), ProfileActivityLog::render(stored_form(in)));
    ASSERT_EQ(kept.days.size(), in.days.size());
    for (const auto& [date, totals] : in.days) ASSERT_EQ(kept.days.at(date).totals.size(), totals.size());
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
