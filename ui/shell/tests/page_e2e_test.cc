// The page in the real engine against a real daemon: WebKitWebDriver drives `vantrel --automation`
// under Xvfb, the daemon runs on a temporary instance. Screenshots of each screen are saved under
// the build folder; then a profile blocking a site with a password lock is created, switched on,
// refused with a wrong password and switched off with the right one. Skips with the reason when
// Xvfb, the driver, or a command the flow needs is missing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shared/runtime/base64.h"
#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_test_clock.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::Driver;
using vantrel_ui_shell::testing::missing_body;
using vantrel_ui_shell::testing::spawn;
using vantrel_ui_shell::testing::which;

// The window driven by WebKitWebDriver against a daemon of its own; skips with the reason when a
// piece is missing.
class PageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* display = Display::get();
    if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
    auto driver_path = which("WebKitWebDriver");
    if (!driver_path)
      GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";

    configure_daemon();
    ASSERT_TRUE(daemon.start()) << daemon.output();
    auto home = daemon.root()->path() / "home";
    std::filesystem::create_directories(home / ".config");

    auto driver = vantrel_ui_shell::testing::start_webdriver(
        *driver_path,
        {"DISPLAY=" + display->name, "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
         "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
        {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
    driver_process_ = std::move(driver.child);
    d = std::make_unique<Driver>(driver.port);
    ASSERT_TRUE(d->wait_up()) << "WebKitWebDriver did not answer";
    auto failure = d->start(bin("vantrel"));
    ASSERT_EQ(failure, "");
    ASSERT_EQ(d->wait_for("document.body.dataset.ready === 'true'"), true);

    // Under the build tree, beside its bin/, wherever the test runs from.
    shots = std::filesystem::path(vantrel_tests::daemon_binary_dir()).parent_path() / "page-screenshots" /
            "webkit";
    std::filesystem::create_directories(shots);

    for (auto [name, args] :
         {std::pair{"list_profiles_command", json::object()},
          std::pair{"create_profile_command", json{{"data", json::object()}}},
          std::pair{"set_profile_enabled_command", json{{"id", "absent"}, {"enabled", false}}},
          std::pair{"unlock_profile_command", json{{"id", "absent"}}},
          std::pair{"start_watch_activation_command", json{{"profileId", "absent"}}}}) {
      auto missing = missing_body(*d, name, args);
      if (!missing.empty())
        GTEST_SKIP() << "the desktop application's command body is not there yet: " << name << " answers \""
                     << missing << "\"";
    }
  }
  void TearDown() override { d.reset(); }
  // Before the daemon starts: its binary and environment.
  virtual void configure_daemon() {}

  // The profile list's switch of the profile named `name`, as a script expression.
  static std::string switch_of(const std::string& name) {
    return "[...document.querySelectorAll('[role=switch]')].find((s) => "
           "s.getAttribute('aria-label').startsWith(" +
           json(name).dump() + "))";
  }
  // Where the page is and what it says, for a failure's message: the screen, its alerts and the
  // editor's fields; a screenshot beside the others.
  std::string what_the_page_says(const std::string& shot) {
    d->screenshot(shots / (shot + ".png"));
    return d
        ->run(
            "const done = arguments[arguments.length - 1]; done({hash: location.hash, "
            "alerts: [...document.querySelectorAll('[role=alert], .refusal')].map((e) => e.textContent), "
            "fields: Object.fromEntries([...document.querySelectorAll('input, textarea')]"
            ".filter((e) => e.id).map((e) => [e.id, e.type === 'radio' ? e.checked : e.value]))});")
        .dump();
  }
  void click_switch(const std::string& expression) {
    d->run("const done = arguments[arguments.length - 1]; " + expression + ".click(); done(null);");
  }

  vantrel_tests::DaemonProcess daemon;
  std::unique_ptr<Driver> d;
  std::filesystem::path shots;

 private:
  std::unique_ptr<vantrel_ui_shell::testing::Child> driver_process_;
};

TEST_F(PageEndToEnd, APasswordLockedProfileAgainstARealDaemon) {
  Driver& d = *this->d;
  for (auto [hash, name] : {std::pair{"#/profiles", "profiles"}, std::pair{"#/profiles/new", "editor"},
                            std::pair{"#/lists", "block-lists"}, std::pair{"#/settings", "settings"}}) {
    d.go(hash);
    EXPECT_TRUE(d.screenshot(shots / (std::string(name) + ".png"))) << name;
  }

  // Create the profile in the editor.
  d.go("#/profiles/new");
  ASSERT_TRUE(d.type("#profile-name", "End to end"));
  ASSERT_TRUE(d.type("#blocked-websites", "blocked.example"));
  ASSERT_TRUE(d.click("input[name='lock-kind'][value='password']"))
      << what_the_page_says("password-kind-not-clicked");
  ASSERT_TRUE(d.type("#lock-password", "right horse")) << what_the_page_says("password-field-not-typed");
  ASSERT_TRUE(d.type("#lock-password-again", "right horse"))
      << what_the_page_says("password-again-not-typed");
  ASSERT_TRUE(d.click("form.editor button[type='submit']"))
      << what_the_page_says("password-save-not-clicked");
  const std::string profile_switch = switch_of("End to end");
  ASSERT_EQ(d.wait_for("!!" + profile_switch), true)
      << "the new profile is not listed: " << what_the_page_says("password-profile-not-listed");
  d.screenshot(shots / "profile-created.png");

  // Switch it on; the daemon agrees.
  d.run("const done = arguments[arguments.length - 1]; " + profile_switch + ".click(); done(null);");
  EXPECT_EQ(d.wait_for(profile_switch + ".getAttribute('aria-checked') === 'true'"), true);

  // A wrong password is refused, and the page shows the daemon's reason.
  d.run("const done = arguments[arguments.length - 1]; " + profile_switch + ".click(); done(null);");
  ASSERT_EQ(d.wait_for("!!document.querySelector('#credential')"), true);
  ASSERT_TRUE(d.type("#credential", "wrong horse"));
  ASSERT_TRUE(d.click("#switch-off form button[type='submit']"));
  auto refusal = d.wait_for(
      "document.querySelector('#credential-refusal') && "
      "document.querySelector('#credential-refusal').textContent");
  EXPECT_EQ(refusal, "Password does not match") << refusal.dump();
  d.screenshot(shots / "switch-off-refused.png");

  // The right one switches it off.
  ASSERT_TRUE(d.type("#credential", "right horse"));
  ASSERT_TRUE(d.click("#switch-off form button[type='submit']"));
  EXPECT_EQ(d.wait_for("!document.querySelector('#switch-off') && " + profile_switch +
                       ".getAttribute('aria-checked') === 'false'"),
            true);
  d.screenshot(shots / "switched-off.png");

  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  vantrel_daemon_protobuf::ListProfilesResponse listed;
  ASSERT_TRUE(client->ListProfiles(&ctx, {}, &listed).ok());
  ASSERT_EQ(listed.profiles_size(), 1);
  EXPECT_EQ(listed.profiles(0).name(), "End to end");
  EXPECT_FALSE(listed.profiles(0).enabled());
  EXPECT_EQ(listed.profiles(0).rules().blocked_websites(0), "blocked.example");
  // The daemon gives out the password's hash, the page only that one is set, and the store holds
  // neither the password nor anything the page typed.
  EXPECT_TRUE(listed.profiles(0).lock().password().password().starts_with("$argon2id$"));
  auto page_view = d.run(
      "const done = arguments[arguments.length - 1]; window.vantrel.invoke('list_profiles_command', {})"
      ".then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));");
  ASSERT_TRUE(page_view.is_string()) << page_view.dump();
  const std::string seen = page_view.get<std::string>();
  EXPECT_NE(seen.find("\"password_set\":true"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("right horse"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("$argon2"), std::string::npos) << seen;
  std::ifstream store(daemon.data_dir() / "profiles.json");
  const std::string stored((std::istreambuf_iterator<char>(store)), {});
  EXPECT_EQ(stored.find("right horse"), std::string::npos);
}

// The editor makes a random-text lock with a random text of the chosen length; the switch-off
// dialog shows that text, refuses another text of the same length, and typing it switches the
// profile off. The daemon holds the text the dialog showed.
TEST_F(PageEndToEnd, ARandomTextLockMadeByTheEditorShowsItsTextAndAcceptsOnlyIt) {
  Driver& d = *this->d;
  d.go("#/profiles/new");
  ASSERT_TRUE(d.type("#profile-name", "Typed away"));
  ASSERT_TRUE(d.type("#blocked-websites", "typed.example"));
  ASSERT_TRUE(d.click("input[name='lock-kind'][value='random-text']"));
  ASSERT_TRUE(d.set_value("#random-length", "12"));
  ASSERT_TRUE(d.click("form.editor button[type='submit']"));
  const std::string profile_switch = switch_of("Typed away");
  ASSERT_EQ(d.wait_for("!!" + profile_switch), true)
      << "the new profile is not listed: " << what_the_page_says("random-text-profile-not-listed");
  click_switch(profile_switch);
  EXPECT_EQ(d.wait_for(profile_switch + ".getAttribute('aria-checked') === 'true'"), true);

  auto client = daemon.client();
  std::string challenge;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    vantrel_daemon_protobuf::ListProfilesResponse listed;
    ASSERT_TRUE(client->ListProfiles(&ctx, {}, &listed).ok());
    ASSERT_EQ(listed.profiles_size(), 1);
    EXPECT_EQ(listed.profiles(0).lock().random_text().length(), 12u);
    challenge = listed.profiles(0).lock().random_text().challenge();
  }
  ASSERT_EQ(challenge.size(), 12u);

  click_switch(profile_switch);
  ASSERT_EQ(d.wait_for("!!document.querySelector('#credential')"), true);
  auto shown = d.wait_for(
      "document.querySelector('#switch-off .challenge') && "
      "document.querySelector('#switch-off .challenge').textContent");
  EXPECT_EQ(shown, challenge) << shown.dump();
  // Another text of the same length is refused by the daemon.
  std::string wrong = challenge;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  ASSERT_TRUE(d.set_value("#credential", wrong));
  if (d.wait_for("!document.querySelector('#switch-off form button[type=submit]').disabled", 3s) == true) {
    ASSERT_TRUE(d.click("#switch-off form button[type='submit']"));
    EXPECT_EQ(d.wait_for("!!document.querySelector('#credential-refusal')"), true);
  }
  EXPECT_EQ(d.wait_for(profile_switch + " && " + profile_switch + ".getAttribute('aria-checked') === 'true'"),
            true);
  ASSERT_TRUE(d.type("#credential", challenge));
  d.screenshot(shots / "random-text-typed.png");
  ASSERT_TRUE(d.click("#switch-off form button[type='submit']"));
  EXPECT_EQ(d.wait_for("!document.querySelector('#switch-off') && " + profile_switch +
                       ".getAttribute('aria-checked') === 'false'"),
            true)
      << d.wait_for(
              "document.querySelector('#credential-refusal') && "
              "document.querySelector('#credential-refusal').textContent",
              1s)
             .dump();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  vantrel_daemon_protobuf::ListProfilesResponse listed;
  ASSERT_TRUE(client->ListProfiles(&ctx, {}, &listed).ok());
  EXPECT_FALSE(listed.profiles(0).enabled());
}

// The daemon killed under the window: the window says the service is not running within 5 s, the
// Activity screen says so in a sentence (not the call's text), and the window shows it running
// again once it is back.
TEST_F(PageEndToEnd, ADaemonKilledShowsDownWithinFiveSecondsAndUpWhenItReturns) {
  Driver& d = *this->d;
  const std::string protection =
      "document.querySelector('#protection') ? "
      "document.querySelector('#protection').innerText : ''";
  d.go("#/profiles");
  ASSERT_EQ(d.wait_for("(" + protection + ").includes('Running.')"), true) << what_the_page_says("up-first");

  daemon.kill_now();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(d.wait_for("(" + protection + ").includes('Background service: Not running.')", 6s), true)
      << what_the_page_says("down-not-shown");
  const auto shown = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(shown, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
  d.go("#/activity");
  auto activity = d.wait_for(
      "document.querySelector('#activity-refusal') && document.querySelector('#activity-refusal "
      "p').textContent",
      10s);
  EXPECT_EQ(activity, "Vantrel's background service is not running, so this could not be done.") << activity;
  auto text =
      d.run("const done = arguments[arguments.length - 1]; done(document.querySelector('main').innerText);");
  ASSERT_TRUE(text.is_string());
  for (const char* raw : {"gRPC", "failed to connect", "Failed to connect"})
    EXPECT_EQ(text.get<std::string>().find(raw), std::string::npos) << raw << " in " << text;
  d.screenshot(shots / "daemon-killed.png");

  ASSERT_TRUE(daemon.start()) << daemon.output();
  EXPECT_EQ(d.wait_for("!document.querySelector('#activity-refusal')", 30s), true)
      << what_the_page_says("activity-still-refused");
  d.go("#/profiles");
  EXPECT_EQ(d.wait_for("(" + protection + ").includes('Running.')", 30s), true)
      << what_the_page_says("up-not-shown");
}

// The Protection screen's browsers row follows the daemon's health as it changes, without being
// opened again: a daemon whose desktop feed cannot attach (a display no server answers) says
// nothing while no site is blocked, and names the outage once website blocking has been blind for
// 90 s; switching the blocking off clears it. Each within 2 s.
class PageBrowsersOutage : public PageEndToEnd {
 protected:
  void configure_daemon() override {
    clock_file_ = daemon.root()->path() / "clock";
    set_now_ms(1'800'000'000'000);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_TEST_CLOCK_FILE", clock_file_.string());
    daemon.set_env("DISPLAY", ":1999");
    daemon.unset_env("WAYLAND_DISPLAY");
  }
  void set_now_ms(std::int64_t ms) {
    now_ms_ = ms;
    vantrel_test::move_file_clock(clock_file_, ms);
  }
  void advance_s(std::int64_t s) { set_now_ms(now_ms_ + s * 1000); }

  std::filesystem::path clock_file_;
  std::int64_t now_ms_ = 0;
};

TEST_F(PageBrowsersOutage, TheBrowsersRowFollowsTheOutageWithinTwoSeconds) {
  Driver& d = *this->d;
  auto client = daemon.client();
  vantrel_daemon_protobuf::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    vantrel_daemon_protobuf::CreateProfileRequest q;
    q.set_name("sites");
    q.mutable_rules()->add_blocked_websites("blocked.example");
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
  }
  auto set_enabled = [&](bool enabled) {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    vantrel_daemon_protobuf::SetProfileEnabledRequest q;
    q.set_id(created.profile().id());
    q.set_enabled(enabled);
    vantrel_daemon_protobuf::SetProfileEnabledResponse r;
    return client->SetProfileEnabled(&ctx, q, &r).ok();
  };
  ASSERT_TRUE(set_enabled(true));

  const std::string row =
      "([...document.querySelectorAll('li')].find((l) => l.textContent.startsWith('Watching browsers:')) "
      "|| {textContent: ''}).textContent";
  const std::string outage = "Website blocking is active but the desktop focus feed has been unavailable";
  d.go("#/protection");
  ASSERT_EQ(d.wait_for(row + " === 'Watching browsers: works'", 10s), true)
      << what_the_page_says("row-first");

  // 89 s blind: not yet an outage (three health checks later it still says so).
  advance_s(89);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(d.wait_for(row + " === 'Watching browsers: works'", 1s), true)
      << what_the_page_says("row-at-89s");

  advance_s(2);
  auto moved = std::chrono::steady_clock::now();
  ASSERT_EQ(d.wait_for(row + ".includes(" + json(outage).dump() + ")", 5s), true)
      << what_the_page_says("outage-not-shown")
      << d.run(
              "const done = arguments[arguments.length - 1]; "
              "window.vantrel.invoke('get_daemon_capabilities_command', {})"
              ".then((v) => done(JSON.stringify(v)), (e) => done('error: ' + e));")
             .dump();
  auto shown = std::chrono::steady_clock::now() - moved;
  EXPECT_LT(shown, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
  d.screenshot(shots / "browsers-outage.png");
  std::cout << "outage shown after " << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()
            << " ms\n";

  // No site blocked any more: no outage to name.
  ASSERT_TRUE(set_enabled(false));
  moved = std::chrono::steady_clock::now();
  ASSERT_EQ(d.wait_for(row + " === 'Watching browsers: works'", 5s), true)
      << what_the_page_says("outage-kept");
  shown = std::chrono::steady_clock::now() - moved;
  EXPECT_LT(shown, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count() << " ms";
  std::cout << "outage cleared after " << std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()
            << " ms\n";
}

}  // namespace
