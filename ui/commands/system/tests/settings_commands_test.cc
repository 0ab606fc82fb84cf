// The browser and system settings commands through the dispatch table, with the arguments as the page
// sends them: a recording launcher stands for the programs (no browser is ever started), a fixed
// list for the machine's browsers, and the fake daemon for the setup window and the add-on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "shared/types/telemetry/dispatch.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/system/browser_commands.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace bc = browser_commands;
namespace bi = vantrel_daemon_shared::browser_inventory;
namespace pb = vantrel_daemon_protobuf;
namespace logging = vantrel_types::logging;
using nlohmann::json;
using testing::Reply;

// (The fake daemon repeats a method's last script: each case below scripts what it needs.)

// Records each start; answers from a script (success once the script is used up).
class RecordingLauncher : public bc::Launcher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  vantrel_runtime::Result<bc::ExitStatus> run(const std::string& program,
                                              const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({program, args});
    if (script_.empty()) return bc::ExitStatus{};
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  void then(vantrel_runtime::Result<bc::ExitStatus> r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<vantrel_runtime::Result<bc::ExitStatus>> script_;
};

pb::BeginAddonInstallResponse setup_window(bool granted, bool not_needed, std::uint64_t retry_in_ms) {
  pb::BeginAddonInstallResponse r;
  r.set_granted(granted);
  r.set_not_needed(not_needed);
  r.set_retry_in_ms(retry_in_ms);
  r.set_window_remaining_ms(granted ? 60000 : 0);
  return r;
}

const std::string kAddonPageChrome = "https://vantrel.app/extension?browser=chrome";
const std::string kAddonPageFirefox = "https://vantrel.app/extension?browser=firefox";
const std::string kGtkLaunch = "/usr/bin/gtk-launch";

class SettingsCommandsTest : public testing::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    env->launcher = launcher;
    env->identity_document = bc::builtin_identity_document();
    env->detect = [this] {
      if (scan_fails) throw std::runtime_error("the process list went away");
      return browsers;
    };
    auto bodies = std::make_shared<CommandBodies>();
    uicmd::register_settings_commands(*bodies, env);
    dispatcher = std::make_unique<Dispatcher>(testing::test_runtime().executor(), bodies);
  }
  Answer invoke(std::string name, json args = json::object()) {
    return testing::invoke(*dispatcher, name, args);
  }
  std::vector<std::string> families_asked(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& bytes : daemon.requests(method)) {
      pb::BeginAddonInstallRequest r;  // both requests carry the family as field 1
      r.ParseFromString(bytes);
      out.push_back(r.family());
    }
    return out;
  }

  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<bc::Environment> env = std::make_shared<bc::Environment>();
  std::vector<bi::DetectedBrowser> browsers;
  bool scan_fails = false;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Keeps the last value of browser_count on the browser-list span.
class CountSink : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view, bool, std::string_view) const override { return true; }
  std::uint8_t most_verbose() const override { return 0; }
  void on_record(logging::detail::SpanData& span, const logging::Field& f) override {
    if (span.name != "shell.list_detected_browsers" || f.key != "browser_count") return;
    std::lock_guard lock(mutex);
    count = logging::field_value_text(f.value);
  }
  std::mutex mutex;
  std::string count;
};

TEST_F(SettingsCommandsTest, TheDetectedBrowsersAsThePageReadsThemAndAFailedScan) {
  auto sink = std::make_unique<CountSink>();
  auto* counts = sink.get();
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));

  auto empty = invoke("list_detected_browsers_command");
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, json::array());
  {
    std::lock_guard lock(counts->mutex);
    EXPECT_EQ(counts->count, "0");
  }

  browsers = {{"firefox", "Firefox", "/usr/lib/firefox", "firefox", true},
              {"org.example.Viewer", "Viewer", "/opt/viewer", std::nullopt, false}};
  auto listed = invoke("list_detected_browsers_command");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, nlohmann::ordered_json::parse(R"([
    {"bundleId": "firefox", "name": "Firefox", "installId": "/usr/lib/firefox",
     "extensionFamily": "firefox", "addonUrl": "https://vantrel.app/extension?browser=firefox", "running": true},
    {"bundleId": "org.example.Viewer", "name": "Viewer", "installId": "/opt/viewer",
     "extensionFamily": null, "addonUrl": null, "running": false}])"));
  // The keys in the page's order, on the text.
  EXPECT_EQ(listed.value[1].dump(),
            R"({"bundleId":"org.example.Viewer","name":"Viewer","installId":"/opt/viewer",)"
            R"("extensionFamily":null,"addonUrl":null,"running":false})");
  {
    std::lock_guard lock(counts->mutex);
    EXPECT_EQ(counts->count, "2");
  }

  scan_fails = true;
  EXPECT_EQ(invoke("list_detected_browsers_command"),
            Answer::error("browser scan failed: the process list went away"));
  logging::replace_dispatcher_for_test(nullptr);
}

TEST_F(SettingsCommandsTest, TheAddonPageOpensInThatBrowserUnlessTheDaemonAsksToWait) {
  struct Case {
    const char* what;
    std::optional<pb::BeginAddonInstallResponse> daemon;  // none: the daemon does not answer
    json answer;
    bool launched;
  } cases[] = {
      {"daemon not answering", std::nullopt, {{"opened", true}, {"retryInMs", 0}}, true},
      {"window granted", setup_window(true, false, 1500), {{"opened", true}, {"retryInMs", 0}}, true},
      {"not needed", setup_window(false, true, 1500), {{"opened", true}, {"retryInMs", 0}}, true},
      {"refused without a wait", setup_window(false, false, 0), {{"opened", true}, {"retryInMs", 0}}, true},
      {"asked to wait", setup_window(false, false, 1500), {{"opened", false}, {"retryInMs", 1500}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.daemon) daemon.script("BeginAddonInstall", Reply::message(*c.daemon));
    const auto before = launcher->calls().size();
    // Spaces around the id: the family is found and the browser is named without them.
    auto a = invoke("open_addon_page_command", {{"bundleId", "  google-chrome "}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, c.answer);
    auto calls = launcher->calls();
    ASSERT_EQ(calls.size(), before + (c.launched ? 1 : 0));
    if (c.launched) {
      EXPECT_EQ(calls.back(), (RecordingLauncher::Call{kGtkLaunch, {"google-chrome", kAddonPageChrome}}));
    }
  }
  EXPECT_EQ(families_asked("BeginAddonInstall"), std::vector<std::string>(5, "chrome"));
}

TEST_F(SettingsCommandsTest, AddonPageFailuresAndBrowsersWithoutAFamily) {
  launcher->then(vantrel_runtime::fail("No such file or directory"));
  EXPECT_EQ(invoke("open_addon_page_command", {{"bundleId", "firefox"}}),
            Answer::error("failed to run /usr/bin/gtk-launch: No such file or directory"));
  launcher->then(bc::ExitStatus{false, 2});
  EXPECT_EQ(invoke("open_addon_page_command", {{"bundleId", "firefox"}}),
            Answer::error("/usr/bin/gtk-launch exited with exit status: 2"));
  launcher->then(bc::ExitStatus{true, 9});
  EXPECT_EQ(invoke("open_addon_page_command", {{"bundleId", "firefox"}}),
            Answer::error("/usr/bin/gtk-launch exited with signal: 9"));
  EXPECT_EQ(launcher->calls().back(), (RecordingLauncher::Call{kGtkLaunch, {"firefox", kAddonPageFirefox}}));

  // No family: neither action asks the daemon or starts anything; the id is quoted and escaped.
  const auto launched = launcher->calls().size();
  const auto asked = daemon.requests("BeginAddonInstall").size();
  for (const char* command : {"open_addon_page_command", "allow_private_windows_command"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke(command, {{"bundleId", " com.operasoftware.OperaGX "}}),
              Answer::error("Vantrel has no extension for \"com.operasoftware.OperaGX\""));
    EXPECT_EQ(invoke(command, {{"bundleId", "say \"hi\"\\\n\x01"}}),
              Answer::error("Vantrel has no extension for \"say \\\"hi\\\"\\\\\\n\\u{1}\""));
  }
  EXPECT_EQ(launcher->calls().size(), launched);
  EXPECT_EQ(daemon.requests("BeginAddonInstall").size(), asked);
  EXPECT_EQ(daemon.requests("OpenExtensionSettings").size(), 0u);

  // The page's argument errors come from the frame.
  auto missing = invoke("open_addon_page_command");
  EXPECT_FALSE(missing.ok);
}

TEST_F(SettingsCommandsTest, SafariHasNoSettingsPaneHere) {
  daemon.script("BeginAddonInstall", Reply::message(setup_window(false, false, 1500)));
  EXPECT_EQ(invoke("open_addon_page_command", {{"bundleId", " com.apple.Safari "}}),
            Answer::success({{"opened", false}, {"retryInMs", 1500}}));
  const Answer unavailable = Answer::error("failed to run open: Safari is not available on this system");
  daemon.script("BeginAddonInstall", Reply::message(setup_window(true, false, 0)));
  EXPECT_EQ(invoke("open_addon_page_command", {{"bundleId", "com.apple.Safari"}}), unavailable);
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "com.apple.Safari"}}), unavailable);
  daemon.script("BeginAddonInstall", Reply::message(setup_window(false, false, 1500)));
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "com.apple.Safari"}}), Answer::success());
  EXPECT_TRUE(launcher->calls().empty());
  EXPECT_EQ(families_asked("BeginAddonInstall"), std::vector<std::string>(4, "safari"));
}

TEST_F(SettingsCommandsTest, PrivateWindowsOpenTheBrowsersOwnPageThenTheAddonThenTheAddonPage) {
  const std::string chrome_switch =
      "chrome://extensions/?id=" +
      std::string(json::parse(bc::builtin_identity_document())["chromeExtensionId"]);
  const auto exit1 = bc::ExitStatus{false, 1};
  pb::OpenExtensionSettingsResponse sent, not_sent;
  sent.set_sent(true);

  // The daemon is not answering at all: the browser's own page opens.
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", " firefox "}}), Answer::success());
  EXPECT_EQ(launcher->calls().back(), (RecordingLauncher::Call{kGtkLaunch, {"firefox", "about:addons"}}));
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "google-chrome"}}), Answer::success());
  EXPECT_EQ(launcher->calls().back(),
            (RecordingLauncher::Call{kGtkLaunch, {"google-chrome", chrome_switch}}));

  // The browser's page does not open; the add-on is asked and opens its settings.
  daemon.script("OpenExtensionSettings", Reply::message(sent));
  launcher->then(exit1);
  auto before = launcher->calls().size();
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "google-chrome"}}), Answer::success());
  EXPECT_EQ(launcher->calls().size(), before + 1);

  // No add-on took the request: the add-on page is the last resort, and its failure is the answer.
  daemon.script("OpenExtensionSettings", Reply::message(not_sent));
  launcher->then(exit1);
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "google-chrome"}}), Answer::success());
  EXPECT_EQ(launcher->calls().back(),
            (RecordingLauncher::Call{kGtkLaunch, {"google-chrome", kAddonPageChrome}}));
  daemon.script("OpenExtensionSettings", Reply::error(grpc::StatusCode::UNAVAILABLE, "daemon gone"));
  launcher->then(exit1);
  launcher->then(vantrel_runtime::fail("Permission denied"));
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "firefox"}}),
            Answer::error("failed to run /usr/bin/gtk-launch: Permission denied"));
  EXPECT_EQ(families_asked("OpenExtensionSettings"),
            (std::vector<std::string>{"chrome", "chrome", "firefox"}));

  // The daemon asks to wait: nothing opens and the page is answered as a success.
  daemon.script("BeginAddonInstall", Reply::message(setup_window(false, false, 900)));
  before = launcher->calls().size();
  EXPECT_EQ(invoke("allow_private_windows_command", {{"bundleId", "firefox"}}), Answer::success());
  EXPECT_EQ(launcher->calls().size(), before);
}

TEST(PrivateWindowsSwitch, TheBrowsersOwnPagePerFamily) {
  EXPECT_EQ(bc::private_windows_switch_url("firefox", ""), "about:addons");
  EXPECT_EQ(
      bc::private_windows_switch_url("chrome", R"({"chromeExtensionId":"abcdefghijklmnopabcdefghijklmnop"})"),
      "chrome://extensions/?id=abcdefghijklmnopabcdefghijklmnop");
  for (const char* doc : {"{}", R"({"chromeExtensionId": 7})", "not json", "[]"}) {
    EXPECT_EQ(bc::private_windows_switch_url("chrome", doc), "chrome://extensions/") << doc;
  }
  EXPECT_EQ(bc::private_windows_switch_url("safari", bc::builtin_identity_document()), std::nullopt);
}

// The desktop's own location page is opened where it has one (GNOME's location panel, else its
// privacy panel), whatever the opener's exit status; elsewhere nothing starts and the answer says what
// to do instead.
TEST_F(SettingsCommandsTest, TheLocationPageOfTheDesktopIsOpenedWhereItHasOne) {
  const std::string kNoPage =
      "Could not open Location Services settings: this desktop has no location settings page. Vantrel reads "
      "where this computer is through GeoClue: allow Vantrel in your desktop's privacy or location settings "
      "if it has them, or have an administrator allow the application \"vantrel\" in "
      "/etc/geoclue/geoclue.conf.";
  struct Case {
    const char* name;
    std::string desktop;
    std::vector<std::string> installed;
    std::optional<std::string> opened;  // the entry started; none: the no-page answer
  };
  const std::vector<Case> cases = {
      {"GNOME", "GNOME", {"gnome-location-panel", "gnome-privacy-panel"}, "gnome-location-panel"},
      {"Ubuntu's session", "ubuntu:GNOME", {"gnome-location-panel"}, "gnome-location-panel"},
      {"a GNOME with the privacy panel only", "gnome", {"gnome-privacy-panel"}, "gnome-privacy-panel"},
      {"Unity", "Unity", {"gnome-privacy-panel"}, "gnome-privacy-panel"},
      {"GNOME without its Settings", "GNOME", {}, std::nullopt},
      {"KDE with GNOME's Settings installed", "KDE", {"gnome-location-panel"}, std::nullopt},
      {"no desktop named", "", {"gnome-location-panel"}, std::nullopt},
      {"a name that only contains GNOME", "GNOME-Flashback-ish", {"gnome-location-panel"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env->desktop = [c] {
      return location_settings::Desktop{c.desktop, [c](std::string_view id) {
                                          return std::find(c.installed.begin(), c.installed.end(), id) !=
                                                 c.installed.end();
                                        }};
    };
    const auto before = launcher->calls().size();
    if (c.opened) launcher->then(bc::ExitStatus{false, 1});  // a failing exit is still an opened page
    const auto answer = invoke("open_location_settings_command");
    if (c.opened) {
      EXPECT_EQ(answer, Answer::success());
      ASSERT_EQ(launcher->calls().size(), before + 1);
      EXPECT_EQ(launcher->calls().back(), (RecordingLauncher::Call{kGtkLaunch, {*c.opened}}));
    } else {
      EXPECT_EQ(answer, Answer::error(kNoPage));
      EXPECT_EQ(launcher->calls().size(), before);
    }
  }
  // The opener cannot be started.
  env->desktop = [] {
    return location_settings::Desktop{"GNOME",
                                      [](std::string_view id) { return id == "gnome-location-panel"; }};
  };
  launcher->then(vantrel_runtime::fail("No such file or directory"));
  EXPECT_EQ(invoke("open_location_settings_command"),
            Answer::error("Could not open Location Services settings: No such file or directory"));
}

// The real launcher starts exactly the program and arguments it is given, with no shell between.
TEST(SystemLauncher, StartsTheProgramWithItsArgumentVector) {
  auto launcher = bc::system_launcher();
  auto status = launcher->run("/bin/sh", {"-c", "test \"$1\" = 'a b;$(x)' && exit 3", "sh", "a b;$(x)"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (bc::ExitStatus{false, 3}));
  auto missing = launcher->run("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vantrel_ui_commands
