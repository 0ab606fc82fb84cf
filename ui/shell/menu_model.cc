#include "ui/shell/menu_model.h"

namespace vantrel_ui_shell {

MenuItem MenuItem::item(std::string id, std::string title, std::string accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.title = std::move(title);
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::kSeparator;
  return m;
}

MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::kSubmenu;
  m.title = std::move(title);
  m.items = std::move(items);
  return m;
}

Menu default_app_menu(std::string_view app_name) {
  std::string name(app_name);
  Menu menu;
  menu.items.push_back(
      MenuItem::submenu(name, {MenuItem::item("about", "About " + name), MenuItem::separator(),
                               MenuItem::item("hide", "Hide " + name, "<Control>h"), MenuItem::separator(),
                               MenuItem::item("quit", "Quit " + name, "<Control>q")}));
  menu.items.push_back(MenuItem::submenu(
      "Edit",
      {MenuItem::item("undo", "Undo", "<Control>z"), MenuItem::item("redo", "Redo", "<Shift><Control>z"),
       MenuItem::separator(), MenuItem::item("cut", "Cut", "<Control>x"),
       MenuItem::item("copy", "Copy", "<Control>c"), MenuItem::item("paste", "Paste", "<Control>v"),
       MenuItem::item("select-all", "Select All", "<Control>a")}));
  menu.items.push_back(
      MenuItem::submenu("View", {MenuItem::item("fullscreen", "Toggle Full Screen", "F11")}));
  menu.items.push_back(MenuItem::submenu(
      "Window", {MenuItem::item("minimize", "Minimize", "<Control>m"), MenuItem::item("maximize", "Zoom"),
                 MenuItem::separator(), MenuItem::item("close", "Close Window", "<Control>w")}));
  return menu;
}

vantrel_runtime::Result<Menu> with_uninstall_item(Menu menu) {
  if (menu.items.empty() || menu.items.front().kind != MenuItem::Kind::kSubmenu) return menu;
  auto& app = menu.items.front().items;
  std::size_t at = app.empty() ? 0 : app.size() - 1;
  app.insert(app.begin() + static_cast<std::ptrdiff_t>(at),
             MenuItem::item(std::string(kUninstallItemId), std::string(kUninstallItemTitle)));
  app.insert(app.begin() + static_cast<std::ptrdiff_t>(at), MenuItem::separator());
  return menu;
}

void on_menu_event(std::string_view item_id, const EmitFn& emit) {
  if (item_id == kUninstallItemId) emit(std::string(kUninstallRequestedEvent), nullptr);
}

}  // namespace vantrel_ui_shell
