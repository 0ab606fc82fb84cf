// The unsupported-browser enforcer's decisions: the arm status over add-on health states, and the
// warning, countdown and close of a browser driven tick by tick on a hand-set clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/backend/browsers/unsupported_browser_enforcer.h"

namespace vantrel_daemon_backend::unsupported_browser_enforcer {
namespace {

namespace ah = vantrel_daemon_shared::addon_health;
namespace cw = close_warning;
using browser_setup::SetupGrant;

std::uint64_t g_now = 0;
std::uint64_t fake_now() {
  return g_now;
}

struct FakeSurface final : cw::CloseWarningSurface {
  void show(cw::CloseWarning w) override {
    shown.push_back(std::move(w));
    showing = true;
  }
  void hide() override {
    showing = false;
    ++hides;
  }
  std::vector<cw::CloseWarning> shown;
  bool showing = false;
  int hides = 0;
};

struct Enforcer : testing::Test {
  void SetUp() override {
    g_now = 1'000'000'000;
    registry->registry.set_clock_for_test(fake_now);
    gate->store(true);
    EnforcerDeps deps;
    deps.registry = registry;
    deps.website_block_gate = gate;
    deps.setup = setup;
    deps.preferences.block_unsupported_browsers = true;
    deps.now_ms = fake_now;
    deps.family = [this](const BrowserFocusUpdate&) { return family; };
    deps.close = [this](const BrowserFocusUpdate& f, const std::vector<pid_t>& pids,
                        std::string_view reason) {
      closes.push_back({f.browser_key, pids, std::string(reason)});
    };
    enforcer = UnsupportedBrowserEnforcer::spawn(std::move(deps), nullptr, nullptr);
  }
  void focus_on(std::string process, std::uint32_t pid, std::string exe) {
    enforcer->notify_focus(WindowSnapshot{"w1", "", std::move(process), std::move(exe), pid}, g_now);
  }
  // Moves the clock by `ms` in ticks of 500 ms.
  void run_for(std::uint64_t ms) {
    for (std::uint64_t t = 0; t < ms; t += 500) {
      g_now += 500;
      enforcer->tick();
    }
  }
  void prefs(bool block, bool incognito) {
    auto p = enforcer->preferences();
    p.block_unsupported_browsers = block;
    p.require_incognito_access = incognito;
    enforcer->set_preferences(p);
  }
  struct Close {
    std::string key;
    std::vector<pid_t> pids;
    std::string reason;
  };
  std::shared_ptr<ah::SharedAddonHealth> registry = std::make_shared<ah::SharedAddonHealth>();
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<browser_setup::BrowserSetup> setup = std::make_shared<browser_setup::BrowserSetup>();
  std::vector<pid_t> family{4242};
  std::vector<Close> closes;
  std::shared_ptr<UnsupportedBrowserEnforcer> enforcer;
};

TEST_F(Enforcer, ArmStatusOverRegistryStates) {
  const std::string exe = "/usr/lib/firefox/firefox";
  const BrowserFocusUpdate f{"firefox", 7, exe, 0, ""};
  const std::string key = health_key_of("firefox", exe);
  ASSERT_EQ(key, "firefox@/usr/lib/firefox");
  const std::uint64_t t0 = g_now;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t focus_age;
    bool incognito;
    bool armed;
    std::string status;
  };
  auto& r = registry->registry;
  const std::vector<Case> cases = {
      {"never seen, inside the grace", [] {}, 4999, false, false,
       "grace_period remaining_ms=1 grace_ms=5000"},
      {"never seen, grace over", [] {}, 5000, false, true, "armed unprotected ws_disconnected"},
      {"connected", [&] { r.note_sync(key); }, 9000, false, false, "grpc_connected"},
      {"family-wide entry connected", [&] { r.note_sync("firefox"); }, 9000, false, false, "grpc_connected"},
      {"lost 2999 ms ago",
       [&] {
         g_now = t0 - 2999;
         r.note_sync(key);
         r.note_disconnected(key);
         g_now = t0;
       },
       9000, false, false,
       "disconnect_grace remaining_ms=1 grace_ms=3000 ms_since_disconnect=2999 prior=unprotected "
       "ws_disconnected"},
      {"lost 3000 ms ago",
       [&] {
         g_now = t0 - 3000;
         r.note_sync(key);
         r.note_disconnected(key);
         g_now = t0;
       },
       9000, false, true, "armed unprotected ws_disconnected"},
      {"private window without access, not required",
       [&] {
         r.note_sync(key);
         r.note_focused_window_incognito(key, true);
       },
       9000, false, false, "grpc_connected"},
      {"private window without access, required",
       [&] {
         r.note_sync(key);
         r.note_focused_window_incognito(key, true);
       },
       9000, true, true, "armed unprotected focused_private_window"},
      {"access denied, required, inside the grace: the grace does not cover it",
       [&] {
         r.note_sync(key);
         r.note_incognito_access(key, false);
       },
       100, true, true, "armed unprotected incognito_access_disabled"},
      {"access denied, required, setup window open",
       [&] {
         r.note_sync(key);
         r.note_incognito_access(key, false);
         setup->begin("firefox", t0 - 1000, true);
       },
       9000, true, false, "addon_install remaining_ms=299000 private_windows_pending"},
      {"missing, setup window open", [&] { setup->begin("firefox", t0 - 1000, true); }, 9000, false, false,
       "addon_install remaining_ms=299000"},
  };
  for (const auto& c : cases) {
    registry->registry = ah::AddonHealthRegistry();
    registry->registry.set_clock_for_test(fake_now);
    setup->finish("firefox", t0);
    g_now = t0;
    prefs(true, c.incognito);
    c.arrange();
    auto focus = f;
    focus.focus_started_ms = t0 - c.focus_age;
    const auto s = enforcer->arm_status(focus, t0);
    EXPECT_EQ(s.armed, c.armed) << c.name;
    EXPECT_EQ(s.status, c.status) << c.name;
  }
  prefs(false, false);
  EXPECT_EQ(enforcer->arm_status(f, t0).status, "feature_disabled");
  prefs(true, false);
  gate->store(false);
  EXPECT_EQ(enforcer->arm_status(f, t0).status, "no_active_website_blocks");
}

TEST_F(Enforcer, SafariArmStatus) {
  const BrowserFocusUpdate f{"safari", 7, std::nullopt, 0, ""};
  const std::uint64_t t0 = g_now;
  prefs(true, false);
  auto& r = registry->registry;
  auto status = [&](std::uint64_t age) {
    auto focus = f;
    focus.focus_started_ms = t0 - age;
    return enforcer->arm_status(focus, t0);
  };
  EXPECT_EQ(status(4999).status, "cold_start_grace remaining_ms=1 grace_ms=5000 prior=safari_no_pong");
  EXPECT_EQ(status(5000).status, "safari_no_pong");
  EXPECT_TRUE(status(5000).armed);
  r.note_safari_pong();
  EXPECT_EQ(status(9000).status, "safari_protected");
  r.note_safari_health(false);
  EXPECT_EQ(status(9000).status, "incognito_access_not_required");
  EXPECT_FALSE(status(9000).armed);
  prefs(true, true);
  EXPECT_TRUE(status(9000).armed);
  EXPECT_EQ(status(9000).status, "safari_is_incognito_enabled_false");
}

TEST_F(Enforcer, WarnsFifteenSecondsThenClosesAtTheFirstTickAtTheDeadline) {
  auto surface = std::make_shared<FakeSurface>();
  enforcer->attach_close_warnings(surface);
  enforcer->attach_close_warnings(std::make_shared<FakeSurface>());  // the first stays
  focus_on("firefox", 7, "/usr/lib/firefox/firefox");
  run_for(4500);  // inside the 5 s grace
  EXPECT_TRUE(surface->shown.empty());
  // A re-report of the same process keeps its start: the grace is not restarted.
  focus_on("firefox", 7, "/usr/lib/firefox/firefox");
  run_for(500);
  ASSERT_EQ(surface->shown.size(), 1u);
  EXPECT_EQ(surface->shown[0],
            (cw::CloseWarning{std::nullopt, "firefox", 15, 7, cw::WarningKind::AddonMissing}));
  run_for(14500);
  std::vector<std::uint64_t> seconds;
  for (const auto& w : surface->shown) seconds.push_back(w.seconds_left);
  EXPECT_EQ(seconds.front(), 15u);
  EXPECT_EQ(seconds.back(), 1u);
  EXPECT_TRUE(std::is_sorted(seconds.rbegin(), seconds.rend()));
  EXPECT_TRUE(closes.empty());
  run_for(500);  // the deadline
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].pids, std::vector<pid_t>{4242});
  EXPECT_EQ(closes[0].reason, "unsupported browser (no addon bridge session)");
  EXPECT_FALSE(surface->showing);
  // The next armed tick starts a new warning, it does not close again at once.
  run_for(500);
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_TRUE(surface->showing);
  EXPECT_EQ(surface->shown.back().seconds_left, 15u);
}

TEST_F(Enforcer, LeavingAndComingBackDuringAndAfterTheWarning) {
  auto surface = std::make_shared<FakeSurface>();
  enforcer->attach_close_warnings(surface);
  focus_on("firefox", 7, "/usr/lib/firefox/firefox");
  run_for(10000);  // warned at 5 s; 10 s left
  ASSERT_TRUE(surface->showing);
  enforcer->notify_focus(WindowSnapshot{"w2", "", "gedit", "/usr/bin/gedit", 9}, g_now);
  run_for(500);
  EXPECT_FALSE(surface->showing);
  // Coming back is a new focus with its own 5 s grace; the pending deadline stays and the same
  // countdown resumes after it.
  focus_on("firefox", 7, "/usr/lib/firefox/firefox");
  run_for(5500);
  EXPECT_TRUE(surface->showing);
  EXPECT_EQ(surface->shown.back().seconds_left, 4u);
  enforcer->notify_focus(std::nullopt, g_now);
  run_for(20000);  // past the deadline, within 60 s of it
  EXPECT_TRUE(closes.empty());
  focus_on("firefox", 8, "/usr/lib/firefox/firefox");  // another pid: its grace starts again
  run_for(5000);
  ASSERT_EQ(closes.size(), 1u);  // closed at the first armed tick, no new warning
  // Coming back more than 60 s after a deadline starts a new warning.
  focus_on("firefox", 9, "/usr/lib/firefox/firefox");
  run_for(6000);
  auto shown = surface->shown.size();
  enforcer->notify_focus(std::nullopt, g_now);
  run_for(80000);
  focus_on("firefox", 10, "/usr/lib/firefox/firefox");
  run_for(5000);
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_GT(surface->shown.size(), shown);
  EXPECT_EQ(surface->shown.back().seconds_left, 15u);
}

TEST_F(Enforcer, AnAddonThatConnectsOrASetupWindowStopsTheClose) {
  auto surface = std::make_shared<FakeSurface>();
  enforcer->attach_close_warnings(surface);
  focus_on("firefox", 7, "/usr/lib/firefox/firefox");
  run_for(6000);
  ASSERT_TRUE(surface->showing);
  // The set-up button: the panel hides at once, the browser stays unarmed for the window.
  EXPECT_EQ(enforcer->begin_addon_install("firefox").kind, SetupGrant::Kind::Granted);
  EXPECT_FALSE(surface->showing);
  run_for(60000);
  EXPECT_TRUE(closes.empty());
  EXPECT_EQ(enforcer->protection_snapshot().setup_windows.size(), 1u);
  // The add-on connects: its setup window closes early, and the pending close goes.
  registry->registry.note_sync(health_key_of("firefox", std::string("/usr/lib/firefox/firefox")));
  run_for(500);
  EXPECT_EQ(setup->remaining_ms("firefox", g_now), std::nullopt);
  const auto snap = enforcer->protection_snapshot();
  ASSERT_TRUE(snap.focused);
  EXPECT_EQ(snap.focused->reason, "grpc_connected");
  EXPECT_TRUE(snap.focused->is_protected);
  ASSERT_EQ(snap.browsers.size(), 1u);
  EXPECT_EQ(snap.browsers[0].install_id, "/usr/lib/firefox");
  EXPECT_TRUE(snap.browsers[0].focused);
  EXPECT_TRUE(snap.enforcing);
  run_for(30000);
  EXPECT_TRUE(closes.empty());
  EXPECT_FALSE(surface->showing);
}

TEST_F(Enforcer, WithoutAProcessFamilyNothingIsClosedAndWithoutASurfaceItClosesAtOnce) {
  family.clear();
  focus_on("firefox", 0, "/usr/lib/firefox/firefox");
  run_for(10000);
  EXPECT_TRUE(closes.empty());
  family = {11, 12};
  run_for(500);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].pids, (std::vector<pid_t>{11, 12}));
  // Not enforcing: nothing armed, and a setup window is not needed.
  prefs(false, false);
  run_for(10000);
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_EQ(enforcer->begin_addon_install("firefox").kind, SetupGrant::Kind::NotNeeded);
  EXPECT_EQ(enforcer->begin_addon_install(" ").kind, SetupGrant::Kind::UnknownBrowser);
}

}  // namespace
}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
