#include "ui/shell/permissions.h"

#include <fnmatch.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel_ui_shell {
namespace {

constexpr std::string_view kGranted[] = {
    // app
    "app.version",
    "app.name",
    "app.identifier",
    "app.shell_version",
    "app.bundle_type",
    "app.register_listener",
    "app.remove_listener",
    // event
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // image
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // menu
    "menu.new",
    "menu.create_default",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    "menu.set_as_windows_menu",
    "menu.set_as_help_menu",
    // path
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.extname",
    "path.basename",
    "path.is_absolute",
    // resources
    "resources.close",
    // tray
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_menu",
    "tray.set_tooltip",
    "tray.set_title",
    "tray.set_visible",
    "tray.set_temp_dir_path",
    "tray.set_icon_as_template",
    "tray.set_show_menu_on_left_click",
    // webview
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.internal_toggle_devtools",
    "webview.set_webview_zoom",
    // window: reading state only, and the shell's own maximize toggle
    "window.get_all_windows",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.title",
    "window.theme",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.available_monitors",
    "window.cursor_position",
    "window.internal_toggle_maximize",
};

const std::vector<ModuleGrant>& grants() {
  static const std::vector<ModuleGrant> all = [] {
    std::vector<ModuleGrant> out;
    for (auto key : kGranted) out.push_back({key, "main", true});
    return out;
  }();
  return all;
}

const std::unordered_map<std::string_view, const ModuleGrant*>& by_key() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const ModuleGrant*> m;
    for (const auto& g : grants()) m.emplace(g.key, &g);
    return m;
  }();
  return map;
}

}  // namespace

bool is_local_page(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::span<const ModuleGrant> module_grants() {
  return grants();
}

namespace {
AclDecision decide(const ModuleGrant& g, std::string_view window_label, bool local_page) {
  if (g.local_only && !local_page) return AclDecision::kRefused;
  std::string pattern(g.window_pattern), label(window_label);
  if (fnmatch(pattern.c_str(), label.c_str(), 0) != 0) return AclDecision::kRefused;
  return AclDecision::kAllowed;
}
}  // namespace

AclDecision check_module_command(std::string_view key, std::string_view window_label, bool local_page) {
  auto it = by_key().find(key);
  if (it == by_key().end()) return AclDecision::kRefused;
  return decide(*it->second, window_label, local_page);
}

AclDecision check_module_command(std::span<const ModuleGrant> table, std::string_view key,
                                 std::string_view window_label, bool local_page) {
  // The built-in table has its constant-time index.
  if (table.data() == grants().data() && table.size() == grants().size())
    return check_module_command(key, window_label, local_page);
  for (const auto& g : table)
    if (g.key == key) return decide(g, window_label, local_page);
  return AclDecision::kRefused;
}

std::string not_allowed_by_acl(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not allowed by ACL");
  return out;
}

}  // namespace vantrel_ui_shell
