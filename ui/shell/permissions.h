// Which commands of the shell's own modules (app, event, image, menu, path, resources, tray,
// webview, window) the page may call, and from where: only from the window "main", and only while
// it shows the application's own embedded page. The application's command table is not subject to
// this set, but a page from any other origin can call nothing at all.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel_ui_shell {

// The scheme the embedded page is served from, and the origin the page has there.
inline constexpr std::string_view kPageScheme = "vantrel";
inline constexpr std::string_view kPageOrigin = "vantrel://localhost";

// True when `uri` is a page of the embedded scheme ("vantrel://localhost/...").
bool is_local_page(std::string_view uri);

// A module command key is "<module>.<command>", for example "window.inner_size".
struct ModuleGrant {
  std::string_view key;
  std::string_view window_pattern;  // glob over the calling window's label
  bool local_only;
};

// The resolved table: every granted module command with its one grant.
std::span<const ModuleGrant> module_grants();

enum class AclDecision { kAllowed, kRefused };

// Decides a call of a module command from the window `label` showing a local or remote page.
AclDecision check_module_command(std::string_view key, std::string_view window_label, bool local_page);
// The same against `table`, the resolved table an application context carries.
AclDecision check_module_command(std::span<const ModuleGrant> table, std::string_view key,
                                 std::string_view window_label, bool local_page);

// "Command {name} not allowed by ACL".
std::string not_allowed_by_acl(std::string_view name);

}  // namespace vantrel_ui_shell
