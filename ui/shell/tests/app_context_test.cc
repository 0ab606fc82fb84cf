// The application context: the facts the window shell is driven from, the default icon, and the
// embedded page and permissions it refers to in place.
#include "ui/shell/app_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using vantrel_ui_shell::AppContext;
using vantrel_ui_shell::SemanticVersion;

TEST(AppContext, IdentityPackageFactsAndBundleFacts) {
  const AppContext ctx = vantrel_ui_shell::context_without_assets();
  EXPECT_EQ(ctx.config.identity.product_name, "Vantrel");
  EXPECT_EQ(ctx.config.identity.version, "1.0.2");
  EXPECT_EQ(ctx.config.identity.identifier, "com.vantrel.vantrelui");

  EXPECT_EQ(ctx.package.name, "Vantrel");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{1, 0, 2, "", ""}));
  EXPECT_EQ(ctx.package.description, "Vantrel desktop focus locks");
  EXPECT_EQ(ctx.package.package_name, "vantrel");
  EXPECT_TRUE(std::regex_match(std::string(ctx.package.authors), std::regex(R"([^<>]+ <[^<>@ ]+@[^<> ]+>)")))
      << ctx.package.authors;

  EXPECT_TRUE(ctx.config.bundle.active);
  EXPECT_EQ(std::vector<std::string_view>(ctx.config.bundle.icons.begin(), ctx.config.bundle.icons.end()),
            (std::vector<std::string_view>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                           "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(
      std::vector<std::string_view>(ctx.config.bundle.external_binaries.begin(),
                                    ctx.config.bundle.external_binaries.end()),
      (std::vector<std::string_view>{"binaries/vantrel-daemon-server", "binaries/vantrel-privileged-server",
                                     "binaries/vantrel-nm-host"}));

  const auto& security = ctx.config.security;
  EXPECT_FALSE(security.csp.has_value());
  EXPECT_FALSE(security.asset_protocol);
  EXPECT_EQ(security.asset_protocol_scope[0], "$APPCACHE/**");
  EXPECT_EQ(security.asset_protocol_scope[1], "$CACHE/**");
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.isolation);
  EXPECT_FALSE(ctx.config.tray_icon);
  EXPECT_FALSE(ctx.config.global_client_object);
  EXPECT_EQ(ctx.config.build.dev_url, "http://localhost:1420/");
}

TEST(AppContext, ExactlyTheOneMainWindowAsDeclared) {
  const AppContext ctx = vantrel_ui_shell::context_without_assets();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto* w = ctx.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(w->title, "Vantrel");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->inner_size.width, 1200);
  EXPECT_EQ(w->inner_size.height, 800);
  ASSERT_TRUE(w->min_inner_size.has_value());
  EXPECT_EQ(w->min_inner_size->width, 800);
  EXPECT_EQ(w->min_inner_size->height, 600);
  EXPECT_FALSE(w->max_inner_size.has_value());
  struct Flag {
    const char* name;
    bool value, want;
  };
  for (const Flag& f :
       {Flag{"centered", w->centered, false}, Flag{"resizable", w->resizable, true},
        Flag{"maximizable", w->maximizable, true}, Flag{"minimizable", w->minimizable, true},
        Flag{"closable", w->closable, true}, Flag{"fullscreen", w->fullscreen, false},
        Flag{"maximized", w->maximized, false}, Flag{"visible", w->visible, true},
        Flag{"focus", w->focus, true}, Flag{"decorations", w->decorations, true},
        Flag{"transparent", w->transparent, false}, Flag{"always_on_top", w->always_on_top, false},
        Flag{"skip_taskbar", w->skip_taskbar, false},
        Flag{"accept_first_mouse", w->accept_first_mouse, false}, Flag{"drag_drop", w->drag_drop, true},
        Flag{"zoom_hotkeys", w->zoom_hotkeys, true}, Flag{"devtools", w->devtools, true},
        Flag{"javascript", w->javascript, true}, Flag{"incognito", w->incognito, false}})
    EXPECT_EQ(f.value, f.want) << f.name;
}

TEST(AppContext, TheDefaultIconIsConstantDataWithTransparentCorners) {
  const AppContext a = vantrel_ui_shell::context_without_assets();
  const AppContext b = vantrel_ui_shell::context_without_assets();
  const auto& icon = a.default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), b.default_icon.rgba.data()) << "the icon is copied, not referenced";
  int transparent = 0, white = 0, dark = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const auto* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      int dx = std::min(x, 31 - x), dy = std::min(y, 31 - y);
      if (p[3] == 0) {
        ++transparent;
        EXPECT_LE(dx + dy, 2) << "a transparent pixel off the corners at " << x << "," << y;
      } else {
        EXPECT_EQ(p[3], 0xff);
        (p[0] == 0xff && p[1] == 0xff && p[2] == 0xff ? white : dark) += 1;
      }
    }
  EXPECT_EQ(transparent, 24);
  EXPECT_GT(white, 50);
  EXPECT_GT(dark, white);
}

TEST(AppContext, TheApplicationsContextCarriesTheEmbeddedPageAndThePermissions) {
  const AppContext ctx = vantrel_ui_shell::run::inner();
  EXPECT_EQ(ctx.assets, &vantrel_ui_shell::AssetTable::embedded());
  ASSERT_NE(ctx.assets->resolve("/" + std::string(ctx.window("main")->url)), nullptr);
  EXPECT_EQ(ctx.permissions.data(), vantrel_ui_shell::module_grants().data());
  EXPECT_EQ(ctx.permissions.size(), 89u);
}

TEST(SemanticVersion, ParsesMajorMinorPatchWithOptionalParts) {
  auto v = SemanticVersion::parse("1.0.2-beta.1+7");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemanticVersion{1, 0, 2, "beta.1", "7"}));
  EXPECT_EQ(v->text(), "1.0.2-beta.1+7");
  for (const char* bad : {"", "1.0", "1.0.2.3", "01.0.2", "1.0.x", "1..2", "1.0.2-", "1.0.2+", "-1.0.2"}) {
    auto r = SemanticVersion::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, std::string("invalid semantic version: ") + bad);
  }
}

}  // namespace
