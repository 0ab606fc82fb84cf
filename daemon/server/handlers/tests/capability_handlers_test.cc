// The capability, browser-protection and permission handlers on a whole server over a private
// instance directory, with a fake clock, the add-on health a browser bridge would have recorded and
// a scripted exec gate report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/executor/app_blocker/blocker.h"
#include "daemon/server/tests/server_fixture.h"
#include "platform/processes/fake_processes.h"

namespace vantrel_daemon_server {
namespace {

namespace fs = std::filesystem;
namespace gate_report = vantrel_daemon_executor::exec_gate_report;
using vantrel_core::domain::Profile;
using vantrel_daemon_browser_bridge::host_facts::SharedAddonHealth;

constexpr std::int64_t kStart = 1'800'000'000'000;

// The add-on registry's own clock: the notes of a test are all made at kStart.
std::uint64_t notes_clock() {
  return static_cast<std::uint64_t>(kStart);
}

using testing::InstanceDir;

class Harness {
 public:
  explicit Harness(std::function<gate_report::GateReport()> gate = nullptr)
      : fixture_("caps-test",
                 [&](ServerEnv& env) {
                   health->registry.set_clock_for_test(notes_clock);
                   env.clock = &clock;
                   env.addon_health = health;
                   env.read_exec_gate = gate ? std::move(gate) : [] {
                     return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_SET_UP,
                                                    "The app gate isn\u2019t set up."};
                   };
                 }),
        server_(&fixture_.server()) {}

  VantrelDaemonServer& server() { return *server_; }
  pb::GetDaemonCapabilitiesResponse capabilities() {
    auto r = fixture_.run(server_->get_daemon_capabilities({{}, {}}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(pb::GetDaemonCapabilitiesResponse{});
  }
  pb::GetBrowserProtectionStatusResponse protection() {
    auto r = fixture_.run(server_->get_browser_protection_status({{}, {}}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(pb::GetBrowserProtectionStatusResponse{});
  }
  pb::BeginAddonInstallResponse begin_install(const std::string& family) {
    pb::BeginAddonInstallRequest q;
    q.set_family(family);
    auto r = fixture_.run(server_->begin_addon_install({std::move(q), {}}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(pb::BeginAddonInstallResponse{});
  }
  Reply<pb::SetBlockStrictnessPreferencesResponse> set_strictness(bool unsupported, bool incognito) {
    pb::SetBlockStrictnessPreferencesRequest q;
    q.mutable_preferences()->set_block_unsupported_browsers(unsupported);
    q.mutable_preferences()->set_require_incognito_access(incognito);
    return fixture_.run(server_->set_block_strictness_preferences({std::move(q), {}}));
  }
  Reply<pb::RequestAccessibilityPermissionResponse> ask_accessibility() {
    return fixture_.run(server_->request_accessibility_permission({{}, {}}));
  }
  // A switched-on profile blocking a website: the compiled plan then blocks websites.
  void block_a_website() {
    Profile p;
    p.id = "sites";
    p.name = "Sites";
    p.enabled = true;
    p.rules.blocked_websites = {"news.example"};
    ASSERT_TRUE(server_->backend().register_profile(p));
  }

  InstanceDir dir;
  vantrel_runtime::FakeClock clock{kStart};
  std::shared_ptr<SharedAddonHealth> health = std::make_shared<SharedAddonHealth>();

 private:
  testing::ServerFixture fixture_;
  VantrelDaemonServer* server_;
};

TEST(Capabilities, WhatThisMachineEnforcesSensesAndTheExecGatesState) {
  Harness h([] { return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_TURNED_ON, "Not on."}; });
  auto r = h.capabilities();
  const auto& c = r.capabilities();
  EXPECT_EQ(c.platform(), "linux");
  EXPECT_TRUE(c.app_blocking_available());
  EXPECT_TRUE(c.internet_dns_blocking_available());
  // Its user can stop the daemon: no guard holds a daemon run from the build tree.
  EXPECT_FALSE(c.tamper_resistant());
  EXPECT_FALSE(c.has_reason());
  EXPECT_FALSE(c.browser_enforcement_blind());
  EXPECT_FALSE(c.has_browser_enforcement_blind_reason());
  // The rows come as places, networks, usage limits, productive time; what each says is the next
  // test's table.
  const std::vector<pb::ConditionType> kinds = {pb::GEOFENCE, pb::ON_NETWORK, pb::LIMIT_REACHED,
                                                pb::PRODUCTIVE_TIME_REACHED};
  ASSERT_EQ(c.condition_sensing_size(), static_cast<int>(kinds.size()));
  for (std::size_t i = 0; i < kinds.size(); ++i)
    EXPECT_EQ(c.condition_sensing(static_cast<int>(i)).type(), kinds[i]) << i;
  ASSERT_TRUE(r.has_exec_gate());
  EXPECT_EQ(r.exec_gate().state(), pb::EXEC_GATE_STATE_NOT_TURNED_ON);
  EXPECT_EQ(r.exec_gate().reason(), "Not on.");
}

// Each row of the sensing report as this machine's state makes it: its status, whether the problem
// lasts (no Wi-Fi hardware), the cause of an unreadable place and the text the user is shown.
// While the app blocker cannot read the process table, the rows say app blocking is not available,
// and why; once it reads it again they say it is.
TEST(Capabilities, AppBlockingIsUnavailableWhileTheBlockerCannotReadTheProcessTable) {
  namespace ab = vantrel_daemon_executor::app_blocker;
  ab::BlockerConfig config;
  config.table = std::make_shared<vantrel_platform::processes::FakeProcessTable>();
  ab::BlockerState blocker(std::move(config));
  blocker.note_unreadable("/proc: Too many open files");
  Harness h([] { return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_TURNED_ON, "Not on."}; });
  auto blind = h.capabilities();
  EXPECT_FALSE(blind.capabilities().app_blocking_available());
  EXPECT_NE(blind.capabilities().reason().find(
                "app blocking cannot read the process table (/proc: Too many open files)"),
            std::string::npos)
      << blind.capabilities().reason();
  blocker.scan_done();  // the scan that noted it
  blocker.scan_done();  // one that read everything
  EXPECT_TRUE(h.capabilities().capabilities().app_blocking_available());
}

TEST(Capabilities, TheSensingRowsWithTheirTextsLastingFlagAndCause) {
  namespace ep = vantrel_daemon_backend::enforcement_plan;
  using Cause = ep::UnreadableCause;
  struct Machine {
    bool vault = true;
    bool network_unreadable = false;
    std::optional<Cause> fix;
    bool no_provider = false;
    bool borrowed = false;
    ep::ProbeStatus probe{0, std::nullopt};
  };
  struct Case {
    const char* name;
    Machine machine;
    int row;  // 0 place, 1 network, 2 and 3 usage
    pb::ConditionSensingStatus status;
    bool durable;
    pb::ConditionSensingCause cause;
    std::string reason;
  };
  const std::string kUsageBlind =
      "Vantrel can't see which window is focused on this computer, so it can't measure app or website time "
      "right now.";
  const std::vector<Case> cases = {
      {"a place sensed",
       {},
       0,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"no Wi-Fi hardware",
       {.no_provider = true},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       true,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "This computer has no Wi-Fi hardware, so it can never work out where it is."},
      {"no Wi-Fi hardware but a borrowed fix",
       {.no_provider = true, .borrowed = true},
       0,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"the location helper has not said why",
       {.fix = Cause::Unnamed},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "Vantrel asks this computer's location service where it is through a helper that runs when you're "
       "logged in, and that helper hasn't said what the trouble is yet."},
      {"the location helper is not running",
       {.fix = Cause::LocationAgentUnreachable},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_LOCATION_AGENT_UNREACHABLE,
       "The helper Vantrel uses to ask this computer's location service where it is isn't running. It starts "
       "when you log in, so logging out and back in usually brings it back."},
      {"the location service refuses",
       {.fix = Cause::LocationOsRefused},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_LOCATION_OS_REFUSED,
       "This computer's location service isn't letting Vantrel look. Turn Location Services on for Vantrel "
       "in "
       "your desktop's settings, under Privacy."},
      {"the location service never delivers",
       {.fix = Cause::LocationOsNotDelivering},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_LOCATION_OS_NOT_DELIVERING,
       "Vantrel's location helper is running, and this computer's location service has never sent it "
       "anything at all \u2014 so waiting won't help. Restarting this computer is what usually clears it."},
      {"no position yet",
       {.fix = Cause::LocationAwaitingFirstFix},
       0,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_LOCATION_AWAITING_FIRST_FIX,
       "Vantrel's location helper is running and hasn't been handed a position yet. It usually arrives "
       "within "
       "a minute or two."},
      {"a borrowed fix over an unreadable one",
       {.fix = Cause::LocationOsRefused, .borrowed = true},
       0,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"a network sensed",
       {},
       1,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"the network cannot be told",
       {.network_unreadable = true},
       1,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "Vantrel can't tell which Wi\u2011Fi network this computer is on right now, so profiles that depend "
       "on "
       "a network stay on until it can."},
      {"not let into the vault",
       {.vault = false},
       1,
       pb::CONDITION_SENSING_STATUS_UNSENSABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "This computer hasn't been let in to your private networks and places yet, so it has no way to "
       "recognise your Wi\u2011Fi. Open Vantrel on a device you already use, go to Settings, and approve it "
       "under \"A new device wants access\"."},
      {"not let into the vault, a place still sensed",
       {.vault = false},
       0,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"usage sensed with only the application known",
       {.probe = {1, "accessibility"}},
       2,
       pb::CONDITION_SENSING_STATUS_SENSED,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       ""},
      {"no graphical login",
       {.probe = {2, "no_gui_session"}},
       3,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       kUsageBlind},
      {"no reason given",
       {.probe = {2, std::nullopt}},
       2,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       kUsageBlind},
      {"no X11",
       {.probe = {2, "x11_unavailable"}},
       2,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "Vantrel can't find a graphical session on this computer, so it can't measure app or website time "
       "right "
       "now."},
      {"no display",
       {.probe = {2, "no_display"}},
       3,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "Vantrel isn't attached to this computer's graphical session, so it can't measure app or website time "
       "until it is."},
      {"Wayland",
       {.probe = {2, "wayland"}},
       2,
       pb::CONDITION_SENSING_STATUS_UNREADABLE,
       false,
       pb::CONDITION_SENSING_CAUSE_UNSPECIFIED,
       "This desktop session is Wayland, which has no way for an app to see which window is focused, so "
       "Vantrel can't measure app or website time in it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<vantrel_daemon_backend::DesktopTracker>();
    desktop->set_probe_status(c.machine.probe);
    testing::ServerFixture fixture("caps-sensing", [&](ServerEnv& env) {
      env.desktop = desktop;
      env.read_exec_gate = [] { return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_SET_UP, ""}; };
    });
    // The machine's facts, in place of those the server installed.
    const Machine m = c.machine;
    ep::install_live_sources(
        {.vault_key_present = [m]() -> std::expected<bool, std::string> { return m.vault; },
         .network_identity_unreadable = [m] { return m.network_unreadable; },
         .fix_unreadable = [m] { return m.fix; },
         .provider_absent = [m] { return m.no_provider; },
         .borrowed_from = [m]() -> std::optional<std::pair<std::string, std::string>> {
           if (!m.borrowed) return std::nullopt;
           return std::make_pair(std::string("phone-1"), std::string("Phone"));
         }});
    auto r = fixture.run(fixture.server().get_daemon_capabilities({{}, {}}));
    ASSERT_TRUE(r.has_value());
    const auto& rows = r->capabilities().condition_sensing();
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].type(), pb::GEOFENCE);
    EXPECT_EQ(rows[1].type(), pb::ON_NETWORK);
    EXPECT_EQ(rows[2].type(), pb::LIMIT_REACHED);
    EXPECT_EQ(rows[3].type(), pb::PRODUCTIVE_TIME_REACHED);
    const auto& row = rows[c.row];
    EXPECT_EQ(row.status(), c.status);
    EXPECT_EQ(row.durable(), c.durable);
    EXPECT_EQ(row.cause(), c.cause);
    EXPECT_EQ(row.reason(), c.reason);
    // The two usage rows always agree.
    EXPECT_EQ(rows[2].status(), rows[3].status());
    EXPECT_EQ(rows[2].reason(), rows[3].reason());
  }
}

TEST(Capabilities, AFailedExecGateReadStillAnswersWithStateZeroAndNoReason) {
  Harness h([]() -> gate_report::GateReport { throw std::runtime_error("status file vanished"); });
  auto r = h.capabilities();
  EXPECT_EQ(r.capabilities().platform(), "linux");
  ASSERT_TRUE(r.has_exec_gate());
  EXPECT_EQ(r.exec_gate().state(), pb::EXEC_GATE_STATE_UNSPECIFIED);
  EXPECT_EQ(r.exec_gate().reason(), "");
}

// With a root helper to ask, DNS and internet blocking are available exactly while it answers, and
// the reason of an unanswered one reaches the application unchanged.
TEST(Capabilities, DnsAndInternetBlockingFollowTheRootHelper) {
  for (bool reached : {true, false}) {
    testing::ServerFixture fixture("caps-helper", [&](ServerEnv& env) {
      env.read_exec_gate = [] { return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_SET_UP, ""}; };
      env.helper_reach = [reached]() -> asio::awaitable<helper_reach::HelperReach> {
        co_return helper_reach::HelperReach{reached, reached ? "" : "the helper is not answering"};
      };
    });
    auto r = fixture.run(fixture.server().get_daemon_capabilities({{}, {}}));
    ASSERT_TRUE(r.has_value());
    const auto& c = r->capabilities();
    EXPECT_EQ(c.internet_dns_blocking_available(), reached);
    EXPECT_TRUE(c.app_blocking_available());
    EXPECT_EQ(c.has_reason(), !reached);
    EXPECT_EQ(c.reason(), reached ? "" : "the helper is not answering");
    EXPECT_FALSE(c.has_dns_proxy_fault());
  }
  // A helper that answers while another program holds its DNS port: the switch is held, and the
  // application hears why the names are not.
  const std::string fault =
      "the DNS proxy cannot listen on 127.0.0.1:53: port 53 is held by pid 812 (dnsmasq)";
  testing::ServerFixture fixture("caps-helper-port", [&](ServerEnv& env) {
    env.read_exec_gate = [] { return gate_report::GateReport{pb::EXEC_GATE_STATE_NOT_SET_UP, ""}; };
    env.helper_reach = [fault]() -> asio::awaitable<helper_reach::HelperReach> {
      co_return helper_reach::HelperReach{true, "", fault};
    };
  });
  auto r = fixture.run(fixture.server().get_daemon_capabilities({{}, {}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->capabilities().internet_dns_blocking_available());
  EXPECT_EQ(r->capabilities().dns_proxy_fault(), fault);
}

// Blind means website blocking is active and the focus feed has been down for 90 s or more; both
// reports say so with one text.
TEST(Capabilities, BlindOnlyWhileWebsitesAreBlockedAndTheFocusFeedIsDownNinetySeconds) {
  struct Case {
    bool websites_blocked;
    std::int64_t down_ms;
    bool blind;
  } cases[] = {{true, 89999, false}, {true, 90000, true}, {false, 90000, false}, {false, 3'600'000, false}};
  for (const auto& c : cases) {
    Harness h;
    if (c.websites_blocked) h.block_a_website();
    h.server().focus_tracking_health()->record_subscribe_failure(static_cast<std::uint64_t>(kStart));
    h.clock.set_unix_ms(kStart + c.down_ms);
    auto caps = h.capabilities().capabilities();
    auto prot = h.protection();
    SCOPED_TRACE(std::to_string(c.websites_blocked) + " " + std::to_string(c.down_ms));
    EXPECT_EQ(caps.browser_enforcement_blind(), c.blind);
    EXPECT_EQ(prot.enforcement_blind(), c.blind);
    EXPECT_EQ(caps.has_browser_enforcement_blind_reason(), c.blind);
    EXPECT_EQ(prot.has_enforcement_blind_reason(), c.blind);
    if (c.blind) {
      EXPECT_EQ(caps.browser_enforcement_blind_reason(), prot.enforcement_blind_reason());
      EXPECT_NE(caps.browser_enforcement_blind_reason().find("unavailable for 90s (1 failed attempts)"),
                std::string::npos)
          << caps.browser_enforcement_blind_reason();
    }
  }
}

TEST(BrowserProtection, TheAddOnsTheBridgeHeardFromSortedWithTheirHealth) {
  Harness h;
  {
    std::unique_lock lock(h.health->mutex);
    auto& reg = h.health->registry;
    reg.note_connected("Firefox@/usr/lib/firefox");
    reg.note_incognito_access("firefox@/usr/lib/firefox", true);
    reg.note_connected("chromium@/usr/lib/chromium");
    reg.note_incognito_access("chromium@/usr/lib/chromium", false);
    reg.note_connected("chrome@/opt/google/chrome");  // incognito access never reported
    reg.note_disconnected("chrome@/opt/google/chrome");
  }
  struct Want {
    std::string family, install;
    bool connected, known, allowed;
  };
  const std::vector<Want> want = {{"chrome", "/opt/google/chrome", false, false, false},
                                  {"chrome", "/usr/lib/chromium", true, true, false},
                                  {"firefox", "/usr/lib/firefox", true, true, true}};
  // The last heartbeat is 45 s old at most: fresh; one millisecond more: stale.
  for (std::int64_t age : {std::int64_t{45000}, std::int64_t{45001}}) {
    h.clock.set_unix_ms(kStart + age);
    auto r = h.protection();
    ASSERT_EQ(r.browsers_size(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& b = r.browsers(static_cast<int>(i));
      SCOPED_TRACE(b.family() + "@" + b.install_id());
      EXPECT_EQ(b.family(), want[i].family);
      EXPECT_EQ(b.install_id(), want[i].install);
      EXPECT_EQ(b.addon_connected(), want[i].connected);
      EXPECT_EQ(b.incognito_access_known(), want[i].known);
      EXPECT_EQ(b.incognito_access_allowed(), want[i].allowed);
      EXPECT_EQ(b.stale(), !want[i].connected || age > 45000);  // a disconnected add-on is stale
      EXPECT_FALSE(b.focused());
    }
    // No browser is known to have the focus, nothing closes browsers, and no setup window is open.
    EXPECT_FALSE(r.focused_present());
    EXPECT_EQ(r.focused_family(), "");
    EXPECT_EQ(r.focused_reason(), "");
    EXPECT_FALSE(r.focused_protected() || r.focused_addon_connected() ||
                 r.focused_incognito_access_denied() || r.focused_private_unprotected());
    EXPECT_FALSE(r.enforcing());
    EXPECT_EQ(r.setup_windows_size(), 0);
  }
}

TEST(BrowserProtection, TheStrictnessFlagsAreTheStoredPreferences) {
  Harness h;
  EXPECT_FALSE(h.protection().block_unsupported_browsers());
  ASSERT_TRUE(h.set_strictness(true, true).has_value());
  auto r = h.protection();
  EXPECT_TRUE(r.block_unsupported_browsers());
  EXPECT_TRUE(r.require_incognito_access());
  EXPECT_FALSE(r.enforcing());
}

TEST(AddonInstall, NoWindowIsNeededForAKnownFamilyAndAnUnknownOneGetsNothing) {
  Harness h;
  struct Case {
    std::string family;
    bool not_needed;
  } cases[] = {{"chrome", true},    {" Firefox@/usr/lib/firefox ", true},
               {"safari", true},    {"", false},
               {"netscape", false}, {"@/opt/x", false}};
  for (const auto& c : cases) {
    auto r = h.begin_install(c.family);
    SCOPED_TRACE(c.family);
    EXPECT_FALSE(r.granted());
    EXPECT_EQ(r.window_remaining_ms(), 0u);
    EXPECT_EQ(r.retry_in_ms(), 0u);
    EXPECT_EQ(r.not_needed(), c.not_needed);
  }
}

TEST(AddonInstall, WhileEnforcingAWindowIsGrantedOnceAndReportedWithTheProtectionStatus) {
  Harness h;
  ASSERT_TRUE(h.set_strictness(true, false).has_value());
  EXPECT_TRUE(h.begin_install("chrome").not_needed());  // no website block: nothing would close it
  h.block_a_website();
  ASSERT_TRUE(h.protection().enforcing());
  auto r = h.begin_install("Chrome@/opt/google/chrome");
  EXPECT_TRUE(r.granted());
  EXPECT_EQ(r.window_remaining_ms(), 300000u);
  h.clock.set_unix_ms(kStart + 1000);
  r = h.begin_install("chrome");  // the same family: the open window, not a new one
  EXPECT_TRUE(r.granted());
  EXPECT_EQ(r.window_remaining_ms(), 299000u);
  auto p = h.protection();
  ASSERT_EQ(p.setup_windows_size(), 1);
  EXPECT_EQ(p.setup_windows(0).family(), "chrome");
  EXPECT_EQ(p.setup_windows(0).remaining_ms(), 299000u);
  EXPECT_EQ(p.setup_windows(0).retry_in_ms(), 0u);
  // The ledger is kept beside the profiles, owner-only.
  auto profiles = vantrel_daemon_backend::storage::resource_manager::get_profiles_path();
  ASSERT_TRUE(profiles.has_value());
  const auto ledger = profiles->parent_path() / "browser_setup.json";
  ASSERT_TRUE(fs::exists(ledger));
  EXPECT_EQ(fs::status(ledger).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Linux has no Accessibility permission to prompt for; the window probe asks for none.
TEST(AccessibilityPermission, TrustedWithoutAPromptOnThisSystem) {
  Harness h;
  auto r = h.ask_accessibility();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->trusted());
}

}  // namespace
}  // namespace vantrel_daemon_server
