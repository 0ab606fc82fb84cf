#include "ui/shell/menu_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel_ui_shell {
namespace {

TEST(MenuModel, UninstallItemSitsBeforeTheLastItemBehindASeparator) {
  auto base = default_app_menu("Vantrel");
  auto last = base.items.front().items.back();
  auto n = base.items.front().items.size();
  auto menu = with_uninstall_item(base);
  ASSERT_TRUE(menu.has_value());
  const auto& app = menu->items.front().items;
  ASSERT_EQ(app.size(), n + 2);
  EXPECT_EQ(app[n - 1].kind, MenuItem::Kind::kSeparator);
  EXPECT_EQ(app[n].id, "uninstall-vantrel");
  EXPECT_EQ(app[n].title, "Uninstall Vantrel\xE2\x80\xA6");
  EXPECT_EQ(app[n].title.size(), 20u);
  EXPECT_EQ(app[n].id.size(), 17u);
  EXPECT_TRUE(app[n].enabled);
  EXPECT_TRUE(app[n].accelerator.empty());
  EXPECT_EQ(app[n + 1].id, last.id);
  // Other submenus are untouched.
  EXPECT_EQ(menu->items.size(), base.items.size());
  EXPECT_EQ(menu->items[1].items.size(), base.items[1].items.size());
}

TEST(MenuModel, EmptyApplicationSubmenuGetsSeparatorThenItem) {
  Menu menu;
  menu.items.push_back(MenuItem::submenu("Vantrel", {}));
  auto out = with_uninstall_item(menu);
  ASSERT_TRUE(out.has_value());
  const auto& app = out->items.front().items;
  ASSERT_EQ(app.size(), 2u);
  EXPECT_EQ(app[0].kind, MenuItem::Kind::kSeparator);
  EXPECT_EQ(app[1].id, "uninstall-vantrel");
}

TEST(MenuModel, NoSubmenuFirstLeavesTheMenuUnchanged) {
  Menu empty;
  EXPECT_TRUE(with_uninstall_item(empty)->items.empty());
  Menu flat;
  flat.items.push_back(MenuItem::item("x", "X"));
  auto out = with_uninstall_item(flat);
  ASSERT_EQ(out->items.size(), 1u);
  EXPECT_EQ(out->items[0].id, "x");
}

TEST(MenuModel, OnlyTheExactIdentifierSendsTheRequest) {
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  EmitFn emit = [&](std::string e, nlohmann::json p) { sent.emplace_back(std::move(e), std::move(p)); };
  on_menu_event("uninstall-vantrel", emit);
  on_menu_event("uninstall-vantrel", emit);
  for (const char* other : {"uninstall-", "uninstall-vantrel2", "Uninstall-vantrel", "quit", ""})
    on_menu_event(other, emit);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "mac-uninstall-requested");
  EXPECT_TRUE(sent[0].second.is_null());
}

}  // namespace
}  // namespace vantrel_ui_shell
