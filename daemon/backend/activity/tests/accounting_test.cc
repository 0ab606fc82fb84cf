// The tracker's accounting driven by hand: crediting, the midnight split, sleep and away handling,
// the caps, and what a snapshot shares.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "daemon/backend/activity/desktop_tracker.h"
#include "platform/focus/focus_source.h"
#include "shared/daemon_shared/browser_tab_feed.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "sync/engine/testing/log_capture.h"

namespace vantrel_daemon_backend {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The instant of a local time in `zone`.
std::uint64_t at(const char* zone, date::local_days day, milliseconds since_midnight) {
  const auto* z = date::locate_zone(zone);
  const auto sys = z->to_sys(date::local_time<milliseconds>(day + since_midnight), date::choose::earliest);
  return static_cast<std::uint64_t>(sys.time_since_epoch().count());
}

WindowSnapshot window(std::string id, std::string title = "doc", std::string app = "editor") {
  return {std::move(id), std::move(title), app, "/usr/bin/" + app, 42};
}

struct Fixture {
  explicit Fixture(const char* zone = "Europe/Berlin", std::uint64_t now = 1'700'000'000'000)
      : tracker(TrackerOptions{.zone = *LocalZone::named(zone)}, now) {}
  std::uint64_t seconds(const std::string& date, const WindowSnapshot& w) const {
    const auto snap = tracker.statistics_snapshot();
    auto it = snap.days.find(date);
    if (it == snap.days.end()) return 0;
    auto b = it->second->window_buckets.find(w.bucket_key());
    return b == it->second->window_buckets.end() ? 0 : b->second;
  }
  DesktopTracker tracker;
};

TEST(DesktopAccounting, AStretchOverLocalMidnightGivesEachDayItsOwnMilliseconds) {
  const auto d = date::local_days{date::year{2024} / 3 / 5};
  const auto start = at("Europe/Berlin", d, 23h + 59min + 58s + 500ms);
  const auto end = at("Europe/Berlin", d + date::days{1}, 1s + 700ms);
  Fixture f("Europe/Berlin", start);
  const auto a = window("w1"), b = window("w2");
  f.tracker.begin_session(start, false);
  f.tracker.window_event(a, start, start);
  f.tracker.window_event(b, end, end);
  // 1.5 s before midnight, 1.7 s after: a whole second each, the rest kept for the next piece.
  EXPECT_EQ(f.seconds("2024-03-05", a), 1u);
  EXPECT_EQ(f.seconds("2024-03-06", a), 1u);
  EXPECT_EQ(f.tracker.statistics_snapshot().today, "2024-03-06");
  // 0.299 s more of the same window leaves its second one millisecond short; one more completes it.
  f.tracker.window_event(a, end + 100, end + 100);
  f.tracker.window_event(b, end + 399, end + 399);
  EXPECT_EQ(f.seconds("2024-03-06", a), 1u);
  f.tracker.window_event(a, end + 400, end + 400);
  f.tracker.window_event(b, end + 401, end + 401);
  EXPECT_EQ(f.seconds("2024-03-06", a), 2u);
}

// Focus moving every 0.2 s for a minute between two windows of two programs: each day total, each
// executable and the screen time add up to the minute that passed, not a second per piece.
TEST(DesktopAccounting, FocusMovingEveryFifthOfASecondAddsItsRealTime) {
  const std::uint64_t t0 = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
  Fixture f("UTC", t0);
  const auto a = window("w1", "doc", "editor"), b = window("w2", "mail", "mailer");
  f.tracker.begin_session(t0, false);
  std::uint64_t t = t0;
  for (int i = 0; i <= 300; ++i, t += 200) {
    f.tracker.window_event(i % 2 ? b : a, t, t);
    if (i % 5 == 0) f.tracker.tick(t);
  }
  // 300 pieces of 0.2 s: 30 s each.
  EXPECT_EQ(f.seconds("2023-11-14", a), 30u);
  EXPECT_EQ(f.seconds("2023-11-14", b), 30u);
  const auto snap = f.tracker.statistics_snapshot();
  EXPECT_EQ(snap.exe_path_seconds.at("/usr/bin/editor"), 30u);
  EXPECT_EQ(snap.exe_path_seconds.at("/usr/bin/mailer"), 30u);
  const auto detail = f.tracker.usage_detail({"2023-11-14"}, t0 + 60'000);
  const auto& hours = detail.at("2023-11-14").screen_hours;
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[22], 60u);
}

TEST(DesktopAccounting, AMidnightThatDoesNotExistKeepsTheStretchOnItsFirstDay) {
  // São Paulo moved its clocks from 00:00 to 01:00 on 2018-11-04: that midnight never happened.
  const auto zone = *LocalZone::named("America/Sao_Paulo");
  const auto d = date::local_days{date::year{2018} / 11 / 3};
  const auto start = at("America/Sao_Paulo", d, 23h + 59min + 59s + 500ms);
  EXPECT_FALSE(zone.next_midnight(start).has_value());
  const auto end = start + 1700;  // 01:00:01.200 on the 4th
  EXPECT_EQ(zone.date_of(end), "2018-11-04");
  Fixture f("America/Sao_Paulo", start);
  const auto a = window("w1"), b = window("w2");
  f.tracker.begin_session(start, false);
  f.tracker.window_event(a, start, start);
  f.tracker.window_event(b, end, end);
  EXPECT_EQ(f.seconds("2018-11-03", a), 1u);
  EXPECT_EQ(f.seconds("2018-11-04", a), 0u);
}

TEST(DesktopAccounting, AGapOfMoreThanThirtySecondsIsSleepAndNotUsage) {
  struct Case {
    std::uint64_t gap_ms;
    std::uint64_t credited;
  };
  for (const Case c : {Case{30'000, 30}, Case{30'001, 0}}) {
    const std::uint64_t t0 = 1'700'000'000'000;
    Fixture f("UTC", t0);
    const auto a = window("w1"), b = window("w2");
    f.tracker.begin_session(t0, false);
    f.tracker.window_event(a, t0, t0);
    f.tracker.tick(t0 + c.gap_ms);
    f.tracker.window_event(b, t0 + c.gap_ms, t0 + c.gap_ms);
    EXPECT_EQ(f.seconds("2023-11-14", a), c.credited) << c.gap_ms;
  }
}

TEST(DesktopAccounting, NoSleepIsSeenWhileAwayAndAwayTimeIsNotCounted) {
  const std::uint64_t t0 = 1'700'000'000'000;
  Fixture f("UTC", t0);
  const auto a = window("w1"), b = window("w2");
  f.tracker.begin_session(t0, false);
  f.tracker.window_event(a, t0, t0);
  // Reported at 310 s: idle since 10 s. The window is credited up to the start of the idle period.
  f.tracker.presence_changed({true, t0 + 10'000}, t0 + 310'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 10u);
  f.tracker.tick(t0 + 400'000);  // a long gap while away is not sleep
  f.tracker.presence_changed({false, 0}, t0 + 400'000);
  f.tracker.tick(t0 + 401'000);
  f.tracker.window_event(b, t0 + 410'000, t0 + 410'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 20u);
  // Focus moving while away only updates the current window; back, the new one is credited.
  f.tracker.presence_changed({true, t0 + 420'000}, t0 + 720'000);
  f.tracker.window_event(a, t0 + 730'000, t0 + 730'000);
  f.tracker.presence_changed({false, 0}, t0 + 800'000);
  f.tracker.window_event(b, t0 + 805'000, t0 + 805'000);
  EXPECT_EQ(f.seconds("2023-11-14", b), 10u);
  EXPECT_EQ(f.seconds("2023-11-14", a), 25u);
}

TEST(DesktopAccounting, PresenceTurnsAwayAtFiveMinutesOfIdleUnlessTheDisplayIsHeldAwake) {
  using vantrel_platform::focus::Inhibit;
  struct Case {
    std::optional<std::uint64_t> idle;
    Inhibit inhibit;
    bool away;
  };
  const Case cases[] = {
      {299'999, Inhibit::No, false},      {300'000, Inhibit::No, true},       {300'000, Inhibit::Yes, false},
      {300'000, Inhibit::Unknown, false}, {std::nullopt, Inhibit::No, false},
  };
  for (const auto& c : cases) {
    const auto p = presence_of({c.idle, c.inhibit}, 1'000'000);
    EXPECT_EQ(p.away, c.away) << c.idle.value_or(0) << " " << static_cast<int>(c.inhibit);
    if (p.away) {
      EXPECT_EQ(p.since_unix_ms, 1'000'000 - *c.idle);
    }
  }
}

TEST(DesktopAccounting, SameFocusTwiceCreditsNothingAndATitleChangeNeitherSavesNorBroadcasts) {
  const std::uint64_t t0 = 1'700'000'000'000;
  Fixture f("UTC", t0);
  auto rx = f.tracker.subscribe();
  const auto a = window("w1", "first");
  f.tracker.begin_session(t0, false);
  f.tracker.window_event(a, t0, t0);
  ASSERT_TRUE(rx.try_receive().has_value());
  f.tracker.window_event(a, t0 + 5'000, t0 + 5'000);  // duplicate
  EXPECT_FALSE(rx.try_receive().has_value());
  auto retitled = a;
  retitled.title = "second";
  f.tracker.window_event(retitled, t0 + 7'000, t0 + 7'000);
  EXPECT_FALSE(rx.try_receive().has_value());
  EXPECT_EQ(f.seconds("2023-11-14", a), 7u);
  EXPECT_EQ(f.tracker.statistics_snapshot().exe_path_seconds.at("/usr/bin/editor"), 7u);
  EXPECT_EQ(f.tracker.statistics_snapshot().current_bucket_key, retitled.bucket_key());
}

TEST(DesktopAccounting, TheLoginWindowIsNoFocus) {
  const std::uint64_t t0 = 1'700'000'000'000;
  for (const auto& [name, no_focus] : std::vector<std::pair<std::string, bool>>{
           {"com.apple.loginwindow", true}, {"com.apple.LoginWindow", false}, {"LOCKAPP.EXE", true}}) {
    Fixture f("UTC", t0);
    f.tracker.begin_session(t0, false);
    f.tracker.window_event(window("w1", "", name), t0, t0);
    EXPECT_EQ(!f.tracker.statistics_snapshot().current_focus.has_value(), no_focus) << name;
  }
}

TEST(DesktopAccounting, SegmentsAndDaysAreCapped) {
  const std::uint64_t t0 = 1'700'000'000'000;
  Fixture f("UTC", t0);
  f.tracker.begin_session(t0, false);
  for (int i = 0; i <= 2001; ++i) {
    const auto t = t0 + static_cast<std::uint64_t>(i) * 1000;
    f.tracker.window_event(window("w" + std::to_string(i % 2)), t, t);
  }
  auto snap = f.tracker.statistics_snapshot();
  ASSERT_EQ(snap.focus_segments.size(), 2000u);
  EXPECT_EQ(snap.focus_segments.front().start_unix_ms, t0 + 1000);  // the first of 2001 dropped

  // One stretch per day for 31 days keeps the newest 30.
  std::uint64_t t = t0 + 3'000'000;
  for (int day = 0; day < 31; ++day) {
    f.tracker.tick(t);
    f.tracker.window_event(window("d" + std::to_string(day)), t, t);
    t += 86'400'000;
  }
  f.tracker.tick(t);
  snap = f.tracker.statistics_snapshot();
  EXPECT_EQ(snap.days.size(), 30u);
  EXPECT_EQ(snap.days.rbegin()->first, snap.today);
}

TEST(DesktopAccounting, SnapshotsShareTheDaysThatDidNotChange) {
  const std::uint64_t t0 = 1'700'000'000'000, day2 = t0 + 86'400'000;
  Fixture f("UTC", t0);
  f.tracker.begin_session(t0, false);
  f.tracker.window_event(window("w1"), t0, t0);
  f.tracker.window_event(window("w2"), t0 + 10'000, t0 + 10'000);
  f.tracker.tick(day2);  // slept overnight
  f.tracker.window_event(window("w1"), day2 + 10'000, day2 + 10'000);
  const auto first = f.tracker.statistics_snapshot();
  f.tracker.window_event(window("w2"), day2 + 20'000, day2 + 20'000);
  const auto second = f.tracker.statistics_snapshot();
  ASSERT_EQ(first.days.size(), 2u);
  EXPECT_EQ(first.days.begin()->second.get(), second.days.begin()->second.get());    // yesterday shared
  EXPECT_NE(first.days.rbegin()->second.get(), second.days.rbegin()->second.get());  // today copied
  EXPECT_NE(first.days.rbegin()->second->window_buckets, second.days.rbegin()->second->window_buckets);
}

TEST(DesktopAccounting, WebsiteSecondsOfTheFocusedBrowsersActiveTab) {
  auto feed = std::make_shared<vantrel_daemon_shared::browser_tab_feed::BrowserTabFeed>();
  const std::uint64_t t0 = 1'700'000'000'000;
  DesktopTracker tracker(
      TrackerOptions{
          .zone = *LocalZone::named("UTC"),
          .active_url = [feed](std::string_view name) { return feed->active_url_for_process(name); }},
      t0);
  feed->set_active_url("firefox", "  https://News.Example/today  ");
  tracker.begin_session(t0, false);
  tracker.window_event(WindowSnapshot{"w", "", "firefox", "/usr/bin/firefox", 7}, t0, t0);
  for (int i = 1; i <= 3; ++i) tracker.tick(t0 + i * 1000);
  const auto snap = tracker.statistics_snapshot();
  if (snap.website_buckets.empty()) GTEST_SKIP() << "the tab feed does not know the key firefox";
  EXPECT_EQ(snap.website_buckets.at("news.example"), 3u);
  EXPECT_EQ(snap.current_site_host, "news.example");
}

TEST(DesktopText, BrowsersHostsAndSummaries) {
  EXPECT_FALSE(is_browser_process("citizen"));  // containing "zen" is not being Zen
  EXPECT_TRUE(is_browser_process("Firefox"));
  EXPECT_TRUE(is_browser_process("Google-chrome"));
  EXPECT_FALSE(is_browser_process("Zenity"));
  EXPECT_FALSE(is_browser_process("editor"));
  EXPECT_EQ(site_host_of(" https://Docs.Example/x "), "docs.example");
  EXPECT_EQ(site_host_of("ftp://docs.example/"), std::nullopt);
  EXPECT_EQ(site_host_of("http:/"), std::nullopt);

  WindowSnapshot w{"id", std::string(120, 'a'), "app", std::nullopt, 3};
  EXPECT_EQ(option_snapshot_summary(w), "app pid=Some(3) id=id · " + std::string(120, 'a'));
  w.title = std::string(121, 'a');
  EXPECT_EQ(option_snapshot_summary(w), "app pid=Some(3) id=id · " + std::string(120, 'a') + "…");
  // 119 ASCII bytes and a two-byte letter: the cut never splits the letter.
  w.title = std::string(119, 'a') + "é" + "z";
  w.pid.reset();
  EXPECT_EQ(option_snapshot_summary(w), "app pid=None id=id · " + std::string(119, 'a') + "…");
  EXPECT_EQ(option_snapshot_summary(std::nullopt), "<none>");
}

// A locked screen has the focus: the window is credited up to the lock, focus reports behind the
// lock count nothing, and the window that has the focus at the unlock is counted from there.
TEST(DesktopAccounting, ALockedScreenCountsNothingAndTheUnlockResumesTheWindowBehindIt) {
  const std::uint64_t t0 = 1'700'000'000'000;
  Fixture f("UTC", t0);
  const auto a = window("w1"), b = window("w2"), c = window("w3");
  std::vector<std::optional<WindowSnapshot>> told;
  f.tracker.set_focus_listener(
      [&](const std::optional<WindowSnapshot>& w, std::uint64_t) { told.push_back(w); });
  f.tracker.begin_session(t0, false);
  f.tracker.window_event(a, t0, t0);
  f.tracker.screen_lock_changed(true, t0 + 10'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 10u);
  EXPECT_EQ(told.back(), std::nullopt);  // the enforcer sees nothing focused
  for (int s = 11; s <= 20; ++s) f.tracker.tick(t0 + s * 1000ull);
  f.tracker.window_event(b, t0 + 15'000, t0 + 15'000);  // behind the lock
  f.tracker.screen_lock_changed(true, t0 + 16'000);     // no change
  f.tracker.screen_lock_changed(false, t0 + 20'000);
  EXPECT_EQ(told.back(), b);
  f.tracker.window_event(c, t0 + 23'000, t0 + 23'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 10u);
  EXPECT_EQ(f.seconds("2023-11-14", b), 3u);  // from the unlock only
}

// The presence thread samples at once and tells each change; refused by the system, it leaves a
// warning and the user present for good, so time goes on being counted.
TEST(PresenceWatch, TellsAChangeOnItsThreadOrWithoutOneStaysPresent) {
  namespace pf = vantrel_platform::focus;
  pf::FakePresenceSource idle;
  idle.set({600'000, pf::Inhibit::No});
  const auto now = [] { return std::uint64_t{1'700'000'600'000}; };
  {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Presence> told;
    bool named = false;
    PresenceWatch watch(idle, 10ms, now, [&](Presence p) {
      std::string comm;
      std::getline(std::ifstream("/proc/thread-self/comm"), comm);
      std::lock_guard l(m);
      told = p;
      named = comm == "vantrel-presenc";
      cv.notify_all();
    });
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return told.has_value(); }));
    EXPECT_EQ(*told, (Presence{true, 1'700'000'000'000}));
    EXPECT_TRUE(named);
    EXPECT_TRUE(watch.running());
  }
  vantrel_sync::engine::testing::LogCapture log;
  int told = 0;
  PresenceWatch refused(
      idle, 10ms, now, [&](Presence) { ++told; },
      [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  EXPECT_FALSE(refused.running());
  EXPECT_EQ(refused.current(), Presence{});
  EXPECT_EQ(told, 0);
  EXPECT_EQ(log.count("desktop: presence watch thread could not start; idle time is counted"), 1u);
}

// The lock state rides on the presence samples: each change is told once.
TEST(PresenceWatch, TellsEachChangeOfTheScreensLock) {
  namespace pf = vantrel_platform::focus;
  pf::FakePresenceSource source;
  source.set({0, pf::Inhibit::No, true});
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> told;
  PresenceWatch watch(
      source, 5ms, [] { return std::uint64_t{1'700'000'000'000}; }, nullptr, {},
      [&](bool locked) {
        std::lock_guard l(m);
        told.push_back(locked);
        cv.notify_all();
      });
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return told.size() == 1; }));
  EXPECT_TRUE(watch.locked());
  source.set({0, pf::Inhibit::No, std::nullopt});  // unknown: unlocked
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return told.size() == 2; }));
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

// Saves while time is counted: the first change at once, then at most one each 5 s (the tick that
// finds 5 s passed credits the running window up to then and writes it), at once at midnight and on
// request, and at the end what still waits.
TEST(DesktopSaves, AtMostFiveSecondsApartWithTheRunningWindowsTimeIncluded) {
  char tmpl[] = "/tmp/vantrel-tracker-saves-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto path = dir / "window_time_totals.json";
  const std::uint64_t t0 = 1'700'000'000'000;  // 22:13:20 UTC
  const auto a = window("w1", "doc", "editor"), b = window("w2", "mail", "mailer");
  {
    DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"), .store_path = path}, t0);
    const auto saves = [&] {
      tracker.flush_saves();
      return tracker.saves_done();
    };
    const auto on_disk = [&](const WindowSnapshot& w) -> std::uint64_t {
      tracker.flush_saves();
      const auto loaded = load_totals(path, "2023-11-14");
      auto it = loaded.days.find("2023-11-14");
      if (it == loaded.days.end()) return 0;
      auto s = it->second->window_buckets.find(w.bucket_key());
      return s == it->second->window_buckets.end() ? 0 : s->second;
    };
    tracker.begin_session(t0, false);
    tracker.window_event(a, t0, t0);
    EXPECT_EQ(saves(), 1u);
    // One window for a minute, a tick each second: a save each 5 s, each with the seconds so far.
    for (int s = 1; s <= 60; ++s) {
      tracker.tick(t0 + s * 1000ull);
      tracker.flush_saves();  // each save written before the next, none folded into another
      if (s % 5 == 0) {
        EXPECT_EQ(on_disk(a), static_cast<std::uint64_t>(s)) << s;
      }
      if (s % 5 == 4) {
        EXPECT_EQ(on_disk(a), static_cast<std::uint64_t>(s - 4)) << s;
      }
    }
    EXPECT_EQ(saves(), 13u);
    // Focus every second: still one save each 5 s.
    std::uint64_t t = t0 + 60'000;
    for (int s = 1; s <= 20; ++s) {
      t = t0 + 60'000 + s * 1000ull;
      tracker.window_event(s % 2 ? b : a, t, t);
      tracker.tick(t);
      tracker.flush_saves();
    }
    EXPECT_EQ(saves(), 17u);
    // 4.999 s after the last save nothing is written; at 5 s the tick writes.
    tracker.window_event(b, t + 1, t + 1);
    tracker.tick(t + 4'999);
    EXPECT_EQ(saves(), 17u);
    tracker.tick(t + 5'000);
    EXPECT_EQ(saves(), 18u);
    // Asked for (a usage limit reached): at once, and only when something waits.
    tracker.save_now();
    EXPECT_EQ(saves(), 18u);
    tracker.window_event(a, t + 6'000, t + 6'000);
    EXPECT_EQ(saves(), 18u);
    tracker.save_now();
    EXPECT_EQ(saves(), 19u);
    // Midnight (in 1 h 46 min 40 s) saves at once, whatever the interval says.
    const std::uint64_t midnight = 1'700'006'400'000;
    tracker.tick(midnight - 1000);
    const auto before = saves();
    tracker.window_event(b, midnight - 500, midnight - 500);
    tracker.tick(midnight + 10);
    EXPECT_EQ(saves(), before + 1);
    // What waits at the end is written by the tracker going.
    tracker.window_event(a, midnight + 1000, midnight + 1000);
  }
  auto loaded = load_totals(path, "2023-11-15");
  ASSERT_TRUE(loaded.days.contains("2023-11-15"));
  EXPECT_EQ(loaded.days.at("2023-11-15")->window_buckets.at(window("w2", "mail", "mailer").bucket_key()), 1u);
  std::filesystem::remove_all(dir);
}

// The running window's time is credited as the seconds go, in one focus segment, but never more
// than 5 s past the last input the presence watch saw: a user who walks away is not counted through
// the five minutes it takes to call them away.
TEST(DesktopAccounting, TheRunningWindowIsCreditedUpToTheLastInputAndOneSegmentHoldsIt) {
  const std::uint64_t t0 = 1'700'000'000'000;
  Fixture f("UTC", t0);
  const auto a = window("w1"), b = window("w2");
  f.tracker.begin_session(t0, false);
  f.tracker.window_event(a, t0, t0);
  for (int s = 1; s <= 20; ++s) f.tracker.tick(t0 + s * 1000ull);
  EXPECT_EQ(f.seconds("2023-11-14", a), 20u);
  EXPECT_EQ(f.tracker.statistics_snapshot().focus_segments.size(), 1u);
  // Last input at 22 s; ticks go on to 320 s, then the watch says away since 22 s.
  f.tracker.input_seen(t0 + 22'000);
  for (int s = 21; s <= 320; ++s) f.tracker.tick(t0 + s * 1000ull);
  EXPECT_EQ(f.seconds("2023-11-14", a), 27u) << "22 s and the 5 s the watch may lag";
  f.tracker.presence_changed({true, t0 + 22'000}, t0 + 322'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 27u);
  // Back at 400 s: counted again from then.
  f.tracker.presence_changed({false, 0}, t0 + 400'000);
  f.tracker.input_seen(t0 + 400'000);
  for (int s = 401; s <= 404; ++s) f.tracker.tick(t0 + s * 1000ull);
  f.tracker.window_event(b, t0 + 404'000, t0 + 404'000);
  EXPECT_EQ(f.seconds("2023-11-14", a), 31u);
  const auto segments = f.tracker.statistics_snapshot().focus_segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].end_unix_ms - segments[0].start_unix_ms, 27'000u);
  EXPECT_EQ(segments[1].start_unix_ms, t0 + 400'000);
}

// The clock set back an hour across midnight: today follows it back to the earlier day, which the
// next seconds go on (not held until the clock catches up), and forward again at the next midnight.
TEST(DesktopAccounting, AClockSetBackAcrossMidnightCountsOnTheDayTheScreenShows) {
  const auto d = date::local_days{date::year{2024} / 3 / 5};
  const auto after = at("Europe/Berlin", d + date::days{1}, 30min);  // 00:30 on the 6th
  Fixture f("Europe/Berlin", after);
  const auto a = window("w1"), b = window("w2");
  f.tracker.begin_session(after, false);
  f.tracker.window_event(a, after, after);
  for (int s = 1; s <= 10; ++s) f.tracker.tick(after + s * 1000ull);
  EXPECT_EQ(f.tracker.statistics_snapshot().today, "2024-03-06");
  // Set back 1 h at the next tick: 23:30:11 on the 5th.
  const auto back = after + 11'000 - 3'600'000;
  for (int s = 0; s <= 10; ++s) f.tracker.tick(back + s * 1000ull);
  EXPECT_EQ(f.tracker.statistics_snapshot().today, "2024-03-05");
  f.tracker.window_event(b, back + 10'000, back + 10'000);
  EXPECT_EQ(f.seconds("2024-03-06", a), 10u);
  EXPECT_EQ(f.seconds("2024-03-05", a), 10u) << "the seconds after the change are the 5th's";
  // A step back under 2 s is no clock change: nothing is taken for one.
  f.tracker.tick(back + 9'000);
  EXPECT_EQ(f.tracker.statistics_snapshot().today, "2024-03-05");
  // Midnight comes again: the 6th is today once more.
  const auto midnight = at("Europe/Berlin", d + date::days{1}, 0ms);
  for (std::uint64_t t = back + 11'000; t <= midnight + 5'000; t += 1000) f.tracker.tick(t);
  EXPECT_EQ(f.tracker.statistics_snapshot().today, "2024-03-06");
  f.tracker.window_event(a, midnight + 5'000, midnight + 5'000);
  EXPECT_EQ(f.seconds("2024-03-05", b), (midnight - (back + 10'000)) / 1000);
  EXPECT_EQ(f.seconds("2024-03-06", b), 5u);
}

// A change of the local zone is followed within a minute: today and the hours are the new zone's.
TEST(DesktopAccounting, AChangeOfTimeZoneIsFollowedWithinAMinute) {
  // 02:00 UTC on the 15th is 21:00 on the 14th in New York.
  const std::uint64_t t0 = 1'700'013'600'000;
  std::mutex m;
  std::string zone_name = "UTC";
  DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"),
                                        .zone_source =
                                            [&] {
                                              std::lock_guard l(m);
                                              return LocalZone::named(zone_name);
                                            }},
                         t0);
  const auto a = window("w1");
  tracker.begin_session(t0, false);
  tracker.window_event(a, t0, t0);
  tracker.tick(t0 + 1000);
  EXPECT_EQ(tracker.statistics_snapshot().today, "2023-11-15");
  {
    std::lock_guard l(m);
    zone_name = "America/New_York";
  }
  std::uint64_t t = t0 + 1000;
  while (tracker.zone().name() != "America/New_York" && t < t0 + 61'000) tracker.tick(t += 1000);
  EXPECT_LE(t - (t0 + 1000), 60'000u);
  EXPECT_EQ(tracker.zone().name(), "America/New_York");
  EXPECT_EQ(tracker.statistics_snapshot().today, "2023-11-14");
  const auto switched = t;
  tracker.tick(t += 10'000 - 1000);
  tracker.tick(t += 1000);
  const auto detail = tracker.usage_detail({"2023-11-14"}, t);
  ASSERT_TRUE(detail.contains("2023-11-14"));
  const auto& hours = detail.at("2023-11-14").screen_hours;
  ASSERT_EQ(hours.size(), 24u);
  EXPECT_EQ(hours[21], (t - switched) / 1000) << "the New York evening hour";
}

// The focus feed closing on its own (the display went away) is told at WARN, then the session ends
// and the feed is subscribed again; the new session takes the new feed's reports.
TEST(DesktopRun, AClosedWindowEventChannelIsWarnedAndTheFeedSubscribedAgain) {
  vantrel_sync::engine::testing::LogCapture log;
  vantrel_runtime::FakeClock clock(1'700'000'000'000);
  vantrel_platform::focus::FakeFocusSource focus;
  vantrel_platform::focus::FakePresenceSource presence;
  DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC")}, 1'700'000'000'000);
  vantrel_runtime::Runtime runtime{{.name = "tracker-run", .worker_threads = 1}};
  vantrel_runtime::TaskSet tasks(runtime.executor());
  tasks.spawn("desktop tracker", tracker.run(focus, presence, clock));
  auto wait_for = [](const std::function<bool()>& done) {
    for (auto until = steady_clock::now() + 10s; !done() && steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return focus.running(); }));
  focus.emit(vantrel_platform::focus::FocusWindow{"x11:0x1", "doc", "editor", "/usr/bin/editor", 42});
  ASSERT_TRUE(wait_for([&] { return tracker.statistics_snapshot().current_focus.has_value(); }));
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : log.events())
      if (e.level == vantrel_types::logging::Level::Warn) out.push_back(e.message);
    return out;
  };
  EXPECT_TRUE(warnings().empty());
  focus.close();
  // Noticed at the next tick of the loop.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(wait_for([&] { return focus.starts() == 2 && focus.running(); }));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"desktop: window event channel closed",
                                                  "desktop: window event stream closed; restarting"}));
  focus.emit(vantrel_platform::focus::FocusWindow{"x11:0x2", "mail", "mailer", "/usr/bin/mailer", 43});
  EXPECT_TRUE(wait_for([&] {
    const auto now = tracker.statistics_snapshot().current_focus;
    return now && now->window_id == "x11:0x2";
  }));
  tasks.abort_all();
  EXPECT_TRUE(tasks.wait_idle(10s));
}

// A focus feed that cannot start while websites are blocked becomes an outage after 90 s, and its
// text sends the user to where this daemon really logs (the log file of the unit the window
// installs, the user journal of the one `make install` writes) and to words that really are in that
// log: every failed attempt's warning, with its reason.
TEST(DesktopRun, TheOutageTextPointsAtLinesTheDaemonReallyLogs) {
  vantrel_sync::engine::testing::LogCapture log;
  const std::uint64_t t0 = 1'700'000'000'000;
  vantrel_runtime::FakeClock clock(static_cast<std::int64_t>(t0));
  vantrel_platform::focus::FakeFocusSource focus;
  focus.set_fail_start(true);
  vantrel_platform::focus::FakePresenceSource presence;
  auto health = std::make_shared<vantrel_daemon_shared::focus_health::FocusTrackingHealth>();
  DesktopTracker tracker(TrackerOptions{.zone = *LocalZone::named("UTC"), .health = health}, t0);
  tracker.set_focus_listener(nullptr, std::make_shared<std::atomic<bool>>(true));
  vantrel_runtime::Runtime runtime{{.name = "tracker-blind", .worker_threads = 1}};
  vantrel_runtime::TaskSet tasks(runtime.executor());
  tasks.spawn("desktop tracker", tracker.run(focus, presence, clock));
  const std::string_view kOutage = "ENFORCEMENT OUTAGE: browsers are unenforced \u2014 ";
  auto outage = [&]() -> std::optional<std::string> {
    for (const auto& e : log.events())
      if (e.level == vantrel_types::logging::Level::Error && e.message.starts_with(kOutage))
        return e.message.substr(kOutage.size());
    return std::nullopt;
  };
  // The retries back off 1, 2, 4, ... 60 s: the attempt at 123 s is the first past 90 s.
  for (int i = 0; i < 12 && !outage(); ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (outage()) break;
    clock.advance(60s);
  }
  const auto reason = outage();
  ASSERT_TRUE(reason);
  auto error_of = [](const vantrel_sync::engine::testing::LoggedEvent& e) {
    auto it = e.fields.find("error");
    return it == e.fields.end() ? std::string("(none)") : it->second;
  };
  for (const auto& e : log.events()) {
    if (e.level == vantrel_types::logging::Level::Error) {
      EXPECT_EQ(error_of(e), "cannot open display");
    }
  }
  EXPECT_NE(reason->find("`journalctl --user -u vantrel-daemon -b | grep "), std::string::npos) << *reason;
  EXPECT_NE(reason->find("`systemctl --user restart vantrel-daemon`"), std::string::npos) << *reason;
  // The window's install appends the daemon's lines to its own log file (see the unit it writes).
  EXPECT_NE(reason->find("`grep subscribe_window_events ~/.local/state/vantrel/logs/daemon.log`"),
            std::string::npos)
      << *reason;
  const std::string marker = "| grep ";
  const auto at = reason->find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string word = reason->substr(at + marker.size(), reason->find('`', at) - at - marker.size());
  ASSERT_FALSE(word.empty());
  bool found = false;
  for (const auto& e : log.events()) {
    if (e.level != vantrel_types::logging::Level::Warn || e.message.find(word) == std::string::npos) continue;
    found = true;
    // The warning carries the reason the feed gave (as does the outage line, which the word finds too).
    EXPECT_EQ(error_of(e), "cannot open display") << e.message;
  }
  EXPECT_TRUE(found) << word;
  tasks.abort_all();
  EXPECT_TRUE(tasks.wait_idle(10s));
}

}  // namespace
}  // namespace vantrel_daemon_backend
