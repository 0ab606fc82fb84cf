// The developer test accounts, the synchronous commands and the companion commands through the
// dispatch table, with the installer, the companion, the notification and the opener faked.
#include "ui/commands/system/system_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>

#include "shared/runtime/base64.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace da = dev_accounts;
namespace di = daemon_installer;
namespace cb = companion_bridge;
namespace sc = system_commands;
namespace fs = std::filesystem;
using nlohmann::json;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/vantrel-syscmd-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
};

std::string b64(const std::string& s) {
  return vantrel_runtime::base64_encode(s, vantrel_runtime::kBase64UrlNoPad);
}
// A compact token with `claims` as its payload (the signature is never checked).
std::string token(const json& claims, const json& header = {{"alg", "RS256"}, {"typ", "JWT"}}) {
  return b64(header.dump()) + "." + b64(claims.dump()) + ".c2ln";
}

da::Locations only(const fs::path& file) {
  return da::Locations{file.string(), std::nullopt, "/nonexistent"};
}

TEST(DevAccounts, ThePlacesOfTheFileAndItsErrors) {
  TempFolder dir;
  const auto valid = R"({"accounts":[{"id":"a","label":"Alice","jwt":"t1","extra":1},
                                       {"id":"a","label":"Second","note":"n","jwt":"t2"}]} )";
  // The variable is used as it is: a missing file is a read error, the other places are not tried.
  dir.write("source/dev_test_accounts.json", valid);
  auto missing = dir.path() / "nope.json";
  da::Locations with_variable{missing.string(), std::nullopt, dir.path() / "source"};
  EXPECT_EQ(da::load_file(with_variable).error().message,
            "read " + missing.string() + ": No such file or directory");
  // Resource folder first, then the source folder, then the not-found text.
  dir.write("res/dev_test_accounts.json", R"({"accounts":[]})");
  EXPECT_TRUE(da::load_file({std::nullopt, dir.path() / "res", dir.path() / "source"})->accounts.empty());
  auto from_source = da::load_file({std::nullopt, dir.path() / "empty", dir.path() / "source"});
  ASSERT_TRUE(from_source);
  ASSERT_EQ(from_source->accounts.size(), 2u);
  EXPECT_FALSE(from_source->accounts[0].note) << "a record without a note loads";
  EXPECT_EQ(from_source->accounts[1].note, "n");
  auto none = da::load_file({std::nullopt, std::nullopt, dir.path() / "empty"});
  EXPECT_EQ(none.error().message, da::kNotFound);
  EXPECT_EQ(da::kNotFound.size(), 93u);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "parse dev_test_accounts.json: missing field `accounts`"},
      {R"({"accounts":[{"id":"a","label":"A"}]})", "parse dev_test_accounts.json: missing field `jwt`"},
      {R"({"accounts":[{"id":1,"label":"A","jwt":"t"}]})",
       "parse dev_test_accounts.json: invalid type: integer `1`, expected a string"},
      {R"({"accounts":[]} x)", "parse dev_test_accounts.json: trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto file = dir.write("case.json", c.text);
    auto loaded = da::load_file(only(file));
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message, c.error) << c.text;
  }
}

TEST(DevAccounts, TokensByIdAndTheLocalPartOfAnEmail) {
  TempFolder dir;
  auto file = dir.write(
      "f.json",
      R"({"accounts":[{"id":"a","label":"A","jwt":"first"},{"id":"a","label":"B","jwt":"second"}]})");
  EXPECT_EQ(da::jwt_for_account_id(only(file), "a"), "first") << "the first of two records with one id";
  EXPECT_EQ(da::jwt_for_account_id(only(file), " a").error().message, "unknown dev account id:  a");
  auto empty = dir.write("e.json", R"({"accounts":[]})");
  EXPECT_EQ(da::jwt_for_account_id(only(empty), "a").error().message, "unknown dev account id: a");

  const std::pair<std::string, std::optional<std::string>> emails[] = {
      {"  ann.lee@example.com ", "ann.lee"},
      {"a @b@c", "a"},
      {"@example.com", std::nullopt},
      {"  @x", std::nullopt},
      {"no-at", std::nullopt},
      {"\u3000bo\u3000@x", "bo"},
  };
  for (const auto& [text, local] : emails) EXPECT_EQ(da::local_part_email(text), local) << text;
}

TEST(DevAccounts, TheDisplayOfATokenStepByStep) {
  TempFolder dir;
  const std::string test_user = token({{"sub", "dev|1"}, {"name", "Not this"}});
  auto file = dir.write(
      "f.json", json{{"accounts", {{{"id", "t"}, {"label", "Tester"}, {"jwt", test_user + "\n"}}}}}.dump());
  auto none = [] { return std::optional<std::string>(); };

  auto dev = da::resolve_display_for_jwt(only(file), test_user + " ", none);
  ASSERT_TRUE(dev) << "a test user's token with a newline in the file still matches";
  EXPECT_EQ(dev->display_label, "Tester");
  EXPECT_EQ(dev->account_kind, "dev_test");
  EXPECT_EQ(dev->subject, "dev|1");

  const std::string forty(40, 'k');
  const std::string twenty_six = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    json claims;
    std::string label;
  };
  const Case cases[] = {
      {{{"sub", "s"}, {"name", "  Ann Lee  "}, {"nickname", "annie"}}, "Ann Lee"},
      {{{"sub", "s"}, {"nickname", " annie "}}, "annie"},
      {{{"sub", "s"}, {"name", "  "}, {"nickname", "annie"}, {"email", "ann@x.org"}}, "ann"},
      {{{"sub", "auth0|123456"}}, "123456"},
      {{{"sub", "oidc| bo@x.org"}}, "bo"},
      {{{"sub", "auth0|" + forty}}, ("auth0|" + forty).substr(0, 26) + "\u2026"},
      {{{"sub", "  cy@x.org "}}, "cy"},
      {{{"sub", twenty_six}}, twenty_six},
      {{{"sub", twenty_six + "z"}}, twenty_six + "\u2026"},
      {{{"sub", "\u00e9" + twenty_six}}, "\u00e9" + twenty_six.substr(0, 25) + "\u2026"},
  };
  for (const auto& c : cases) {
    auto r = da::resolve_display_for_jwt(only(file), token(c.claims), none);
    ASSERT_TRUE(r) << c.claims;
    EXPECT_EQ(r->display_label, c.label) << c.claims;
    EXPECT_EQ(r->account_kind, "oidc");
  }
  auto saved = da::resolve_display_for_jwt(only(dir.path() / "missing"), token({{"sub", "s"}, {"name", "N"}}),
                                           [] { return std::optional<std::string>("Saved Name"); });
  ASSERT_TRUE(saved) << "a file that does not load is no match";
  EXPECT_EQ(saved->display_label, "Saved Name");

  for (const std::string& bad : {b64(R"({"alg":"RS256"})") + "." + b64(R"({"sub":"s"})"),
                                 b64("not json") + "." + b64(R"({"sub":"s"})") + ".sig",
                                 b64(R"({"typ":"JWT"})") + "." + b64(R"({"sub":"s"})") + ".sig",
                                 token({{"name", "no subject"}}), token({{"sub", 5}})})
    EXPECT_FALSE(da::resolve_display_for_jwt(only(file), bad, none)) << bad;
}

// ---- Through the dispatch -------------------------------------------------------------------------

class FakeInstaller final : public di::Installer {
 public:
  vantrel_runtime::Result<bool> refresh_stale_standard_copy() override { return false; }
  bool guarded = false;
  bool helper = false;
  vantrel_runtime::Result<void> script_result;
  std::vector<std::string> calls;
  std::vector<std::string> script_args;

  vantrel_runtime::Result<daemon_outcomes::DaemonStatus> daemon_status() override {
    calls.push_back("daemon_status");
    daemon_outcomes::DaemonStatus s;
    s.installed = true;
    s.persistence_mode = "launchAgent";
    return s;
  }
  bool guarded_tier_installed() override { return guarded; }
  bool privileged_helper_present() override { return helper; }
  vantrel_runtime::Result<void> install_launch_agent_files() override {
    calls.push_back("install_launch_agent_files");
    return {};
  }
  vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_system_daemon() override {
    return daemon_status();
  }
  vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_privileged_helper() override {
    return daemon_status();
  }
  vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_system_daemon_and_privileged() override {
    calls.push_back("install_system_daemon_and_privileged");
    return vantrel_runtime::fail("Authorization canceled");
  }
  vantrel_runtime::Result<void> uninstall_daemon() override { return {}; }
  vantrel_runtime::Result<void> uninstall_system_daemon() override { return {}; }
  vantrel_runtime::Result<void> uninstall_launch_agent() override { return {}; }
  vantrel_runtime::Result<void> run_guarded_script_as_admin(const std::vector<std::string>& args,
                                                            const std::string& prompt) override {
    script_args = args;
    script_args.push_back(prompt);
    return script_result;
  }
  void restore_the_resolvers_the_user_had_before_the_proxy() override { calls.push_back("restore"); }
  vantrel_runtime::Result<void> uninstall_vantrel_from_this_machine() override { return {}; }
};

class FakeBridge final : public cb::CompanionBridge {
 public:
  cb::BridgeResponse response;
  std::vector<json> sent;
  vantrel_runtime::Result<cb::BridgeResponse> send_command(std::string_view command,
                                                           std::optional<std::string> profile_id,
                                                           std::optional<bool> whitelist) override {
    sent.push_back({{"command", command},
                    {"profileId", profile_id ? json(*profile_id) : json(nullptr)},
                    {"whitelistMode", whitelist ? json(*whitelist) : json(nullptr)}});
    return response;
  }
};

class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::test_runtime();
    services.installer = installer;
    services.companion = bridge;
    services.show_notification = [this](const sc::Notification& n) -> vantrel_runtime::Result<void> {
      release.wait();
      shown.set_value(json{{"title", n.title}, {"body", n.body}, {"loud", n.loud}});
      return {};
    };
    services.open_uri = [this](const std::string& uri) -> vantrel_runtime::Result<void> {
      opened.push_back(uri);
      if (uri.find("fail") != std::string::npos) return vantrel_runtime::fail("no handler");
      return {};
    };
    services.sign_in_dir = [this] { return std::optional<fs::path>(sign_in.path()); };
    services.dev_account_locations = [this] { return only(sign_in.path() / "dev_test_accounts.json"); };
    services.end_process_after_removal = [this] { ++ends; };
    rebuild();
  }
  void TearDown() override {
    // A notification thread still waiting is let go before the fixture it writes to is gone.
    if (!released) release_promise.set_value();
    if (waiting_thread) (void)shown_future.wait_for(std::chrono::seconds(10));
  }
  void let_the_notification_go() {
    released = true;
    release_promise.set_value();
  }
  void rebuild() {
    auto bodies = std::make_shared<CommandBodies>();
    sc::register_system_commands(*bodies, services);
    dispatcher = std::make_unique<Dispatcher>(testing::test_runtime().executor(), bodies);
  }
  Answer invoke(std::string name, json args = json::object()) {
    return testing::invoke(*dispatcher, name, args);
  }

  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  TempFolder sign_in;
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::promise<json> shown;
  std::future<json> shown_future = shown.get_future();
  bool released = false;
  bool waiting_thread = false;
  std::vector<std::string> opened;
  int ends = 0;
  sc::Services services;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(SystemCommandsTest, WithoutAnInstallerNothingIsInstalledAndNothingPretendsToBe) {
  services.installer = di::not_installed();
  rebuild();
  auto status = invoke("vantrel_daemon_status_command", {{"vnTraceId", "ABCDEF0123456789"}});
  ASSERT_TRUE(status.ok) << status.value;
  EXPECT_EQ(status.value["installed"], false);
  EXPECT_EQ(status.value["persistenceMode"], "none");
  EXPECT_TRUE(status.value["runAsUser"].is_null());
  EXPECT_TRUE(status.value["daemonPath"].is_null());
  EXPECT_EQ(status.value.size(), 17u);
  const auto daemon_missing = di::missing_helper_text("com.vantrel.daemon");
  for (const char* name : {"install_vantrel_daemon_standard_command", "install_vantrel_system_daemon_command",
                           "install_vantrel_full_system_command", "install_vantrel_daemon_command"})
    EXPECT_EQ(invoke(name), Answer::error(daemon_missing)) << name;
  EXPECT_EQ(invoke("install_vantrel_privileged_helper_command"),
            Answer::error(di::missing_helper_text("com.vantrel.privileged")));
  for (const char* name :
       {"uninstall_vantrel_system_daemon_command", "uninstall_vantrel_daemon_standard_command",
        "uninstall_vantrel_daemon_command", "uninstall_vantrel_from_this_mac_command"})
    EXPECT_EQ(invoke(name), Answer::error(std::string(di::kNothingInstalled))) << name;
  EXPECT_EQ(invoke("uninstall_vantrel_privileged_helper_command"), Answer::success(nullptr))
      << "no helper files: nothing to remove and no prompt";
  EXPECT_EQ(ends, 0) << "a failed removal leaves the application running";
}

TEST_F(SystemCommandsTest, HelperCommandsFollowTheTiers) {
  auto standard = invoke("install_vantrel_daemon_standard_command");
  ASSERT_TRUE(standard.ok);
  EXPECT_EQ(standard.value["persistenceMode"], "launchAgent");
  EXPECT_EQ(installer->calls, (std::vector<std::string>{"install_launch_agent_files", "daemon_status"}));
  installer->calls.clear();
  installer->guarded = true;
  EXPECT_TRUE(invoke("install_vantrel_daemon_standard_command").ok);
  EXPECT_EQ(installer->calls, std::vector<std::string>{"daemon_status"}) << "the guarded tier stays alone";

  installer->calls.clear();
  EXPECT_EQ(invoke("install_vantrel_daemon_command"), Answer::error("Authorization canceled"));
  EXPECT_EQ(invoke("install_vantrel_full_system_command"), Answer::error("Authorization canceled"));
  EXPECT_EQ(installer->calls, (std::vector<std::string>(2, "install_system_daemon_and_privileged")));

  installer->calls.clear();
  installer->helper = true;
  installer->script_result = vantrel_runtime::fail("could not stop the helper");
  EXPECT_EQ(invoke("uninstall_vantrel_privileged_helper_command"),
            Answer::error("could not stop the helper"));
  EXPECT_TRUE(installer->calls.empty()) << "the resolvers are handed back only after a removal";
  installer->script_result = {};
  EXPECT_EQ(invoke("uninstall_vantrel_privileged_helper_command"), Answer::success(nullptr));
  EXPECT_EQ(installer->script_args,
            (std::vector<std::string>{"uninstall-dns",
                                      "Vantrel needs this computer's administrator password to stop blocking "
                                      "domains outside browsers."}));
  EXPECT_EQ(installer->calls, std::vector<std::string>{"restore"});

  EXPECT_EQ(invoke("uninstall_vantrel_from_this_mac_command"), Answer::success(nullptr));
  EXPECT_EQ(ends, 1) << "a full removal ends the process afterwards";
}

TEST_F(SystemCommandsTest, TheAccountSummaryComesFromTheSavedToken) {
  EXPECT_EQ(invoke("get_current_vantrel_account_command"), Answer::success(nullptr)) << "no saved token";
  sign_in.write("vantrel_oidc_access_token.jwt", "only.one-dot");
  EXPECT_EQ(invoke("get_current_vantrel_account_command"), Answer::success(nullptr)) << "an unreadable token";
  sign_in.write("vantrel_oidc_access_token.jwt", token({{"sub", "auth0|123456"}, {"exp", 1}}) + "\n");
  EXPECT_EQ(
      invoke("get_current_vantrel_account_command", {{"vnTraceId", "0123456789abcdef"}}),
      Answer::success({{"displayLabel", "123456"}, {"subject", "auth0|123456"}, {"accountKind", "oidc"}}))
      << "an expired token still names its account";
  EXPECT_EQ(invoke("get_current_vantrel_account_command").value.dump(),
            R"({"displayLabel":"123456","subject":"auth0|123456","accountKind":"oidc"})")
      << "the summary's keys in the record's order";
  sign_in.write("vantrel_oidc_profile_name.txt", " Robin \n");
  EXPECT_EQ(invoke("get_current_vantrel_account_command").value["displayLabel"], "Robin");
  const auto dev = token({{"sub", "dev|7"}});
  sign_in.write("vantrel_oidc_access_token.jwt", dev);
  sign_in.write("dev_test_accounts.json",
                json{{"accounts", {{{"id", "t"}, {"label", "Tester"}, {"jwt", dev}}}}}.dump());
  EXPECT_EQ(invoke("get_current_vantrel_account_command"),
            Answer::success({{"displayLabel", "Tester"}, {"subject", "dev|7"}, {"accountKind", "dev_test"}}));
  // The list stays empty in this build even with a valid file.
  EXPECT_EQ(invoke("list_dev_test_accounts_command", {{"vnTraceId", "x"}}), Answer::success(json::array()));
}

TEST_F(SystemCommandsTest, ANotificationIsAnsweredBeforeItIsShown) {
  EXPECT_EQ(invoke("show_desktop_notification_command", {{"title", "Blocked"}, {"body", "news.example"}}),
            Answer::error("invalid args `loud` for command `show_desktop_notification_command`: command "
                          "show_desktop_notification_command missing required key loud"));
  EXPECT_EQ(invoke("show_desktop_notification_command",
                   {{"title", "Blocked"}, {"body", "news.example"}, {"loud", false}}),
            Answer::success(nullptr));
  waiting_thread = true;
  EXPECT_EQ(shown_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the notification is still waiting to be shown";
  let_the_notification_go();
  ASSERT_EQ(shown_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  waiting_thread = false;
  EXPECT_EQ(shown_future.get(), (json{{"title", "Blocked"}, {"body", "news.example"}, {"loud", false}}));
}

TEST_F(SystemCommandsTest, OpenersHandOnWebAddressesOnly) {
  EXPECT_EQ(invoke("open_external_url"),
            Answer::error("invalid args `url` for command `open_external_url`: command open_external_url "
                          "missing required key url"));
  EXPECT_EQ(invoke("open_external_url", {{"url", "https://example.com/a b"}}), Answer::success(nullptr));
  EXPECT_EQ(invoke("open_external_url", {{"url", "HTTP://example.com"}}), Answer::success(nullptr));
  EXPECT_EQ(invoke("open_external_url", {{"url", "https://fail.example"}}),
            Answer::error("failed to open URL in external browser: no handler"));
  for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "ssh://host"})
    EXPECT_EQ(
        invoke("open_external_url", {{"url", url}}),
        Answer::error("failed to open URL in external browser: only http, https and mailto addresses are "
                      "opened"))
        << url;
  // A mail address may not attach a file, however the field name is written; other fields pass.
  for (const char* url : {"mailto:?attach=/etc/passwd", "mailto:a@example.org?subject=x&Attachment=~/.ssh/id",
                          "MAILTO:?%61ttach=/etc/shadow", "mailto:a@example.org?%20attach=x"})
    EXPECT_EQ(invoke("open_external_url", {{"url", url}}),
              Answer::error("failed to open URL in external browser: a mail address that attaches a file "
                            "is not opened"))
        << url;
  for (const char* url : {"https://example.com/\nx", "https://example.com/\r\n--new-window", "mailto:a@b\n",
                          "https://example.com/\tx"})
    EXPECT_EQ(invoke("open_external_url", {{"url", url}}),
              Answer::error("failed to open URL in external browser: an address with a line break or "
                            "control character is not opened"))
        << url;
  EXPECT_EQ(invoke("open_external_url", {{"url", "mailto:a@example.org?subject=Hi&body=line%0Aline"}}),
            Answer::success(nullptr));
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/a b", "HTTP://example.com", "https://fail.example",
                                      "mailto:a@example.org?subject=Hi&body=line%0Aline"}))
      << "the URL is handed on unchanged";
  EXPECT_EQ(invoke("open_accessibility_settings_command"),
            Answer::error(
                "failed to open Accessibility settings: this system has no Accessibility privacy settings"));
}

TEST_F(SystemCommandsTest, CompanionAnswersFromItsResponses) {
  struct Case {
    std::string command;
    json args;
    cb::BridgeResponse response;
    json sent;
    json answer;
  };
  cb::BridgeResponse bare;
  bare.ok = true;
  cb::BridgeResponse full;
  full.ok = false;
  full.message = "denied";
  full.screen_time_authorized = true;
  full.has_selection = true;
  full.app_count = -3;
  full.bundle_ids = std::vector<std::string>{"b", "a"};
  cb::BridgeResponse counted = full;
  counted.ok = true;
  counted.app_count = 4;
  const Case cases[] = {
      {"get_vantrel_daemon_app_shield_selection_status_command",
       {{"profileId", "p"}},
       bare,
       {{"command", "getAppShieldSelectionStatus"}, {"profileId", "p"}, {"whitelistMode", nullptr}},
       {{"has_selection", false}, {"app_count", 0}, {"bundle_ids", json::array()}, {"message", nullptr}}},
      {"get_vantrel_daemon_app_shield_selection_status_command",
       {{"profileId", "p"}},
       full,
       {{"command", "getAppShieldSelectionStatus"}, {"profileId", "p"}, {"whitelistMode", nullptr}},
       {{"has_selection", true}, {"app_count", 0}, {"bundle_ids", {"b", "a"}}, {"message", "denied"}}},
      {"open_vantrel_daemon_app_picker_command",
       {{"profileId", "p"}, {"whitelistMode", true}},
       bare,
       {{"command", "openAppPicker"}, {"profileId", "p"}, {"whitelistMode", true}},
       false},
      {"open_vantrel_daemon_app_picker_command",
       {{"profileId", "p"}, {"whitelistMode", true}},
       counted,
       {{"command", "openAppPicker"}, {"profileId", "p"}, {"whitelistMode", true}},
       true},
      {"open_vantrel_daemon_app_picker_command",
       {{"profileId", "p"}, {"whitelistMode", false}},
       full,
       {{"command", "openAppPicker"}, {"profileId", "p"}, {"whitelistMode", false}},
       false},
      {"open_vantrel_daemon_web_picker_command",
       {{"profileId", "q"}},
       bare,
       {{"command", "openWebPicker"}, {"profileId", "q"}, {"whitelistMode", nullptr}},
       true},
      {"query_vantrel_daemon_bridge_status_command",
       json::object(),
       full,
       {{"command", "queryStatus"}, {"profileId", nullptr}, {"whitelistMode", nullptr}},
       {{"ok", false},
        {"screen_time_authorized", true},
        {"dns_permission_granted", nullptr},
        {"message", "denied"}}},
      {"request_vantrel_daemon_screen_time_command",
       json::object(),
       bare,
       {{"command", "requestScreenTime"}, {"profileId", nullptr}, {"whitelistMode", nullptr}},
       true},
  };
  for (const auto& c : cases) {
    bridge->response = c.response;
    bridge->sent.clear();
    EXPECT_EQ(invoke(c.command, c.args), Answer::success(c.answer)) << c.command << " " << c.args;
    EXPECT_EQ(bridge->sent, std::vector<json>{c.sent}) << c.command;
  }
  bridge->sent.clear();
  EXPECT_FALSE(invoke("open_vantrel_daemon_web_picker_command").ok);
  EXPECT_EQ(
      invoke("open_vantrel_daemon_app_picker_command", {{"profileId", "p"}}),
      Answer::error("invalid args `whitelistMode` for command `open_vantrel_daemon_app_picker_command`: "
                    "command open_vantrel_daemon_app_picker_command missing required key whitelistMode"));
  EXPECT_TRUE(bridge->sent.empty()) << "an argument error writes no command";

  // The two records in the page's key order, on the text.
  bridge->response = full;
  EXPECT_EQ(
      invoke("get_vantrel_daemon_app_shield_selection_status_command", {{"profileId", "p"}}).value.dump(),
      R"({"has_selection":true,"app_count":0,"bundle_ids":["b","a"],"message":"denied"})");
  EXPECT_EQ(invoke("query_vantrel_daemon_bridge_status_command").value.dump(),
            R"({"ok":false,"screen_time_authorized":true,"dns_permission_granted":null,"message":"denied"})");

  // This system has no companion: every command answers at once.
  services.companion = cb::absent();
  rebuild();
  for (const auto& c : cases)
    EXPECT_EQ(invoke(c.command, c.args), Answer::error(std::string(cb::kNotAvailable))) << c.command;
}

}  // namespace
}  // namespace vantrel_ui_commands
