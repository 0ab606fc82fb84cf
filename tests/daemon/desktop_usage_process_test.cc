// Desktop usage end to end: the test-clock daemon watches a private X display, focus moves between
// two applications with xdotool, and a profile with a one-minute usage limit on one of them switches
// on at 60 s of its focus and not at 59 s. The usage answer over the socket carries the time. A
// window that claims no pid is counted as its application; a display without a window manager is
// followed through the input focus; a daemon killed while a window has the focus loses at most 5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_test_clock.h"
#include "tests/x11/x_session.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1'800'000'000'000;

class DesktopUsageOverSocket : public ::testing::Test {
 protected:
  // Whether the display has a window manager (a test without one says so before SetUp).
  virtual bool with_window_manager() const { return true; }
  void SetUp() override {
    if (auto missing = vantrel_test::x11::XSession::missing_tool()) GTEST_SKIP() << *missing;
    auto session = vantrel_test::x11::XSession::start(with_window_manager());
    ASSERT_TRUE(session) << session.error();
    x = std::move(*session);
    // Two applications: the game and another program (a copy under its own name).
    other_exe = daemon.root()->path() / "vantrel-other-app";
    fs::copy_file(VANTREL_TEST_X11_WINDOW, other_exe);
    clock_file = daemon.root()->path() / "clock";
    set_now(kStartMs);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_TEST_CLOCK_FILE", clock_file.string());
    daemon.set_env("DISPLAY", x->display());
    daemon.set_env("TZ", "UTC");
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
  }
  // The same daemon again (its instance, its clock) after it was killed.
  void restart_daemon() {
    auto again = std::make_unique<DaemonProcess>(daemon.root());
    again->set_binary("vantrel-daemon-server-test-clock");
    again->set_env("VANTREL_TEST_CLOCK_FILE", clock_file.string());
    again->set_env("DISPLAY", x->display());
    again->set_env("TZ", "UTC");
    ASSERT_TRUE(again->start()) << again->output();
    restarted = std::move(again);
    client = restarted->client();
  }
  void TearDown() override {
    if (restarted && restarted->running()) restarted->terminate();
    if (daemon.running()) daemon.terminate();
  }
  void set_now(std::int64_t ms) {
    now_ms = ms;
    vantrel_test::move_file_clock(clock_file, ms);
  }
  // Time passes as it would: in steps the tracker's one-second ticks see (never a gap it takes for
  // sleep), each held for longer than a tick.
  void pass(std::int64_t seconds) {
    while (seconds > 0) {
      const std::int64_t step = std::min<std::int64_t>(seconds, 10);
      set_now(now_ms + step * 1000);
      seconds -= step;
      std::this_thread::sleep_for(1500ms);
    }
  }
  // Whether the profile's rules are in force: the first item of its activation stream.
  bool active(const std::string& id) {
    pb::WatchActivationRequest q;
    q.set_profile_id(id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto stream = client->WatchActivation(&ctx, q);
    pb::ActivationState state;
    const bool read = stream->Read(&state);
    EXPECT_TRUE(read);
    ctx.TryCancel();
    (void)stream->Finish();
    return read && state.active();
  }
  pb::GetDesktopUsageStatisticsResponse statistics() {
    pb::GetDesktopUsageStatisticsRequest q;
    pb::GetDesktopUsageStatisticsResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto s = client->GetDesktopUsageStatistics(&ctx, q, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }
  // Time passes with the user at the machine: a small pointer move at each second.
  void pass_with_input(std::int64_t seconds) {
    for (; seconds > 0; --seconds) {
      set_now(now_ms + 1000);
      x->input();
      std::this_thread::sleep_for(1200ms);
    }
  }
  std::uint64_t window_seconds(const pb::GetDesktopUsageStatisticsResponse& r, const std::string& prefix) {
    std::uint64_t n = 0;
    for (const auto& w : r.window_times())
      if (w.bucket_key().starts_with(prefix)) n += w.seconds_total();
    return n;
  }
  std::uint64_t exe_seconds(const pb::GetDesktopUsageStatisticsResponse& r, const fs::path& exe) {
    std::uint64_t n = 0;
    for (const auto& e : r.executable_times())
      if (e.executable_path() == fs::canonical(exe).string()) n += e.seconds_total();
    return n;
  }
  // Waits until the daemon reports the focus on a window with this title.
  void wait_focus(const std::string& title) {
    for (int i = 0; i < 200; ++i) {
      const auto r = statistics();
      if (r.has_current_focus() &&
          r.current_focus().bucket_key().find("|" + title + "|") != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not see the focus on " << title << "\n" << output();
  }
  std::string output() const { return daemon.output() + (restarted ? restarted->output() : std::string()); }
  // Moves the focus and waits until the daemon has seen it.
  void focus(std::uint32_t window, const std::string& title) {
    ASSERT_TRUE(x->activate(window));
    for (int i = 0; i < 200; ++i) {
      const auto r = statistics();
      if (r.has_current_focus() &&
          r.current_focus().bucket_key().find("|" + title + "|") != std::string::npos)
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not see the focus on " << title << "\n" << daemon.output();
  }

  std::unique_ptr<vantrel_test::x11::XSession> x;
  DaemonProcess daemon;
  std::unique_ptr<DaemonProcess> restarted;
  std::unique_ptr<pb::ProfileService::Stub> client;
  fs::path clock_file, other_exe;
  std::int64_t now_ms = 0;
};

TEST_F(DesktopUsageOverSocket, AOneMinuteLimitSwitchesOnAtSixtySecondsOfFocusNotAtFiftyNine) {
  auto game = x->open_window("vantrel-game", "VantrelGame");
  ASSERT_TRUE(game);
  auto other = x->open_window_of(other_exe.string(), "vantrel-other", "VantrelOther");
  ASSERT_TRUE(other);

  pb::CreateProfileRequest q;
  q.set_name("games");
  q.mutable_rules()->add_blocked_apps("vantrel_test_x11_window");  // the game's executable
  auto* leaf = q.mutable_activation_condition()->mutable_condition();
  leaf->set_type(pb::LIMIT_REACHED);
  leaf->mutable_limit()->set_max_minutes(1);
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto s = client->CreateProfile(&ctx, q, &created);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  const std::string id = created.profile().id();
  {
    pb::SetProfileEnabledRequest e;
    e.set_id(id);
    e.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, e, &r).ok());
  }

  focus(other->id, "vantrel-other");
  focus(game->id, "vantrel-game");
  pass(59);
  focus(other->id, "vantrel-other");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(active(id)) << "59 s of the game are under the limit";

  focus(game->id, "vantrel-game");
  pass(1);
  focus(other->id, "vantrel-other");
  bool on = false;
  for (int i = 0; i < 100 && !on; ++i) {
    on = active(id);
    if (!on) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(on) << "60 s of the game reach the limit\n" << daemon.output();

  const auto stats = statistics();
  std::uint64_t game_window = 0, game_exe = 0;
  for (const auto& w : stats.window_times())
    if (w.bucket_key().starts_with("VantrelGame|vantrel-game|")) game_window += w.seconds_total();
  for (const auto& e : stats.executable_times())
    if (e.executable_path() == fs::canonical(VANTREL_TEST_X11_WINDOW).string()) game_exe += e.seconds_total();
  EXPECT_EQ(game_window, 60u);
  EXPECT_EQ(game_exe, 60u);
  EXPECT_EQ(stats.probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_FULL);
}

// A window that claims no pid (as Xt and other older programs make none): the display server names
// its process, so its application is counted, and the day's time at the computer (every window's
// seconds) is the time it had the focus.
TEST_F(DesktopUsageOverSocket, AWindowWithoutAPidClaimIsCountedAsItsApplication) {
  const fs::path old_exe = daemon.root()->path() / "vantrel-old-toolkit-app";
  fs::copy_file(VANTREL_TEST_X11_WINDOW, old_exe);
  auto old_app = x->open_window_of(old_exe.string(), "vantrel-old", "VantrelOld", {"--no-pid"});
  ASSERT_TRUE(old_app);
  auto other = x->open_window_of(other_exe.string(), "vantrel-other", "VantrelOther");
  ASSERT_TRUE(other);
  focus(other->id, "vantrel-other");
  focus(old_app->id, "vantrel-old");
  pass(30);
  focus(other->id, "vantrel-other");
  const auto stats = statistics();
  const auto old_window = window_seconds(stats, "VantrelOld|vantrel-old|");
  const auto old_exe_secs = exe_seconds(stats, old_exe);
  EXPECT_GE(old_exe_secs, 29u) << output();
  EXPECT_LE(old_exe_secs, 31u);
  EXPECT_EQ(old_window, old_exe_secs);
  EXPECT_EQ(window_seconds(stats, ""), old_window) << "the day's total is the focused time";
  EXPECT_EQ(stats.current_focus().bucket_key().rfind("VantrelOther|", 0), 0u);
}

// The daemon killed while a window has the focus loses at most the 5 s between two saves.
TEST_F(DesktopUsageOverSocket, AKilledDaemonLosesAtMostFiveSecondsOfTheFocusedWindow) {
  auto game = x->open_window("vantrel-game", "VantrelGame");
  ASSERT_TRUE(game);
  auto other = x->open_window_of(other_exe.string(), "vantrel-other", "VantrelOther");
  ASSERT_TRUE(other);
  focus(other->id, "vantrel-other");
  focus(game->id, "vantrel-game");
  pass_with_input(23);
  daemon.kill_now();
  restart_daemon();
  wait_focus("vantrel-game");
  const auto kept = window_seconds(statistics(), "VantrelGame|vantrel-game|");
  EXPECT_GE(kept, 18u) << "23 s focused, at most 5 s lost\n" << output();
  EXPECT_LE(kept, 23u);
  std::cout << "focused 23 s before kill -9; kept " << kept << " s\n";
}

// A display without a window manager keeps no _NET_ACTIVE_WINDOW: the input focus tells the window.
class DesktopUsageWithoutAWindowManager : public DesktopUsageOverSocket {
 protected:
  bool with_window_manager() const override { return false; }
  void give_focus(std::uint32_t window, const std::string& title) {
    ASSERT_TRUE(x->run({"xdotool", "windowfocus", "--sync", std::to_string(window)}));
    wait_focus(title);
  }
};

TEST_F(DesktopUsageWithoutAWindowManager, TheInputFocusIsCounted) {
  auto game = x->open_window("vantrel-game", "VantrelGame");
  ASSERT_TRUE(game);
  auto other = x->open_window_of(other_exe.string(), "vantrel-other", "VantrelOther");
  ASSERT_TRUE(other);
  give_focus(other->id, "vantrel-other");
  give_focus(game->id, "vantrel-game");
  pass(12);
  give_focus(other->id, "vantrel-other");
  const auto stats = statistics();
  EXPECT_EQ(window_seconds(stats, "VantrelGame|vantrel-game|"), 12u) << output();
  EXPECT_EQ(exe_seconds(stats, VANTREL_TEST_X11_WINDOW), 12u);
  EXPECT_EQ(stats.probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_FULL);
}

}  // namespace
}  // namespace vantrel_tests
