// The application menu as a plain model: the window shell renders it as a GTK menu bar, tests read
// it. The application submenu carries one item of our own, "Uninstall Vantrel…", which removes
// nothing by itself: choosing it tells the page, which decides how to go on.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_ui_shell {

struct MenuItem {
  enum class Kind { kItem, kSubmenu, kSeparator };
  Kind kind = Kind::kItem;
  std::string id;
  std::string title;
  bool enabled = true;
  std::string accelerator;      // GTK accelerator text, empty for none
  std::vector<MenuItem> items;  // a submenu's items

  static MenuItem item(std::string id, std::string title, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string title, std::vector<MenuItem> items);
};

struct Menu {
  std::vector<MenuItem> items;
};

inline constexpr std::string_view kUninstallItemId = "uninstall-vantrel";
inline constexpr std::string_view kUninstallItemTitle = "Uninstall Vantrel\u2026";
inline constexpr std::string_view kUninstallRequestedEvent = "mac-uninstall-requested";

// The shell's default application menu: the application submenu, then Edit, View, Window.
Menu default_app_menu(std::string_view app_name);

// The default menu with the uninstall item and a separator placed in front of the application
// submenu's last item. Unchanged when the menu has no items or its first item is no submenu.
vantrel_runtime::Result<Menu> with_uninstall_item(Menu menu);

using EmitFn = std::function<void(std::string event, nlohmann::json payload)>;

// The menu-event listener: the uninstall item sends "mac-uninstall-requested" with null; every
// other identifier is left to the shell.
void on_menu_event(std::string_view item_id, const EmitFn& emit);

}  // namespace vantrel_ui_shell
