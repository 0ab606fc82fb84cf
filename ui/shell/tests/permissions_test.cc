#include "ui/shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vantrel_ui_shell {
namespace {

TEST(Permissions, EightyNineGrantsByModule) {
  std::map<std::string, int> per_module;
  std::set<std::string_view> keys;
  for (const auto& g : module_grants()) {
    per_module[std::string(g.key.substr(0, g.key.find('.')))]++;
    keys.insert(g.key);
    EXPECT_EQ(g.window_pattern, "main");
    EXPECT_TRUE(g.local_only);
  }
  EXPECT_EQ(keys.size(), 89u);
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 7},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"webview", 5},
                                                    {"window", 26}}));
}

TEST(Permissions, MainWindowOnLocalPage) {
  for (const char* key :
       {"window.inner_size", "window.outer_position", "window.is_maximized", "window.title", "window.theme",
        "window.available_monitors", "window.internal_toggle_maximize", "event.listen", "event.emit",
        "webview.set_webview_zoom", "tray.new", "app.version"})
    EXPECT_EQ(check_module_command(key, "main", true), AclDecision::kAllowed) << key;
  // No window setter, no logging, nothing outside the default sets.
  for (const char* key : {"window.set_size", "window.set_position", "window.hide", "window.close",
                          "window.set_title", "window.minimize", "log.log", "webview.create_webview",
                          "window.inner_size ", "Window.inner_size", ""})
    EXPECT_EQ(check_module_command(key, "main", true), AclDecision::kRefused) << key;
}

TEST(Permissions, OtherWindowsAndRemotePagesGetNothing) {
  EXPECT_EQ(check_module_command("event.listen", "settings", true), AclDecision::kRefused);
  EXPECT_EQ(check_module_command("event.listen", "main2", true), AclDecision::kRefused);
  EXPECT_EQ(check_module_command("event.listen", "", true), AclDecision::kRefused);
  EXPECT_EQ(check_module_command("event.listen", "main", false), AclDecision::kRefused);
  EXPECT_EQ(not_allowed_by_acl("window.set_size"), "Command window.set_size not allowed by ACL");
}

TEST(Permissions, TheTableOfTheContextIsTheOneConsulted) {
  const vantrel_ui_shell::ModuleGrant only[] = {{"window.set_size", "main", true}};
  EXPECT_EQ(check_module_command(only, "window.set_size", "main", true), AclDecision::kAllowed);
  EXPECT_EQ(check_module_command(only, "window.set_size", "main", false), AclDecision::kRefused);
  EXPECT_EQ(check_module_command(only, "event.listen", "main", true), AclDecision::kRefused);
  EXPECT_EQ(check_module_command(vantrel_ui_shell::module_grants(), "event.listen", "main", true),
            AclDecision::kAllowed);
}

TEST(Permissions, OnlyTheEmbeddedSchemeIsLocal) {
  for (const char* uri : {"vantrel://localhost/", "vantrel://localhost", "vantrel://localhost/profiles/1",
                          "vantrel://localhost?x=1"})
    EXPECT_TRUE(is_local_page(uri)) << uri;
  for (const char* uri :
       {"https://localhost/", "http://127.0.0.1:1420/", "file:///index.html",
        "vantrel://localhost.evil.example/", "vantrel://evil/", "about:blank", "", "VANTREL://localhost/"})
    EXPECT_FALSE(is_local_page(uri)) << uri;
}

}  // namespace
}  // namespace vantrel_ui_shell
