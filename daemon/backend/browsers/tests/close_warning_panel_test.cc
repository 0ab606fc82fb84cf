// The close-warning panel: its texts, and the GTK panel itself on a private X display (Xvfb with
// openbox), drawn, deduplicated, photographed and its button pressed.
#include "daemon/backend/browsers/close_warning_panel.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "shared/daemon_shared/browser_inventory.h"
#include "tests/x11/x_session.h"

namespace vantrel_daemon_backend::close_warning_panel {
namespace {

namespace cw = close_warning;
using browser_setup::SetupGrant;

TEST(PanelText, KindsAndTheUsedUpAllowance) {
  const cw::CloseWarning missing{std::nullopt, "chrome", 15, 0, cw::WarningKind::AddonMissing};
  EXPECT_EQ(
      cw::panel_text(missing, "Chrome"),
      (cw::PanelText{
          "Chrome isn't protected yet",
          "Add the Vantrel extension so your website blocks work here. Otherwise Chrome closes in 15 s.",
          "Add extension", true}));
  const cw::CloseWarning priv{std::nullopt, "firefox", 3, 0, cw::WarningKind::PrivateWindows};
  EXPECT_EQ(cw::panel_text(priv, "Firefox").message,
            "Allow Vantrel in Firefox's private windows so your blocks work there too. Otherwise Firefox "
            "closes in 3 s.");
  EXPECT_EQ(cw::panel_text(priv, "Firefox").title, "Private windows aren't protected");
  // Minutes round up: 61 s is 2 minutes, 60 s is 1; the button goes.
  for (auto [retry, minutes] : {std::pair<std::uint64_t, int>{61000, 2}, {60000, 1}}) {
    auto w = missing;
    w.retry_in_ms = retry;
    const auto t = cw::panel_text(w, "Chrome");
    EXPECT_EQ(t.message, "You've used this hour's setup time for Chrome. Try again in " +
                             std::to_string(minutes) + " min. Chrome closes in 15 s.");
    EXPECT_FALSE(t.button_enabled);
  }
  EXPECT_EQ(cw::fallback_display_name("opera"), "this browser");
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Panel, OnAPrivateDisplayItIsDrawnOnceAHiddenOneStaysQuietAndTheButtonOpensTheRightPage) {
  if (auto missing = vantrel_test::x11::XSession::missing_tool()) GTEST_SKIP() << *missing;
  auto session = vantrel_test::x11::XSession::start();
  ASSERT_TRUE(session) << session.error();
  ::setenv("DISPLAY", (*session)->display().c_str(), 1);

  struct Opened {
    std::string exe, url;
  };
  std::vector<Opened> opened;
  std::vector<std::string> asked;
  std::mutex m;
  SetupGrant answer{SetupGrant::Kind::Granted, 300000};
  PanelHooks hooks;
  hooks.helper = VANTREL_TEST_PANEL_HELPER;
  hooks.request_setup = [&](const std::string& family) {
    std::lock_guard l(m);
    asked.push_back(family);
    return answer;
  };
  hooks.ask_extension_settings = [](const std::string&) { return std::size_t{0}; };
  hooks.open_in = [&](const std::string& exe, const std::string& url) {
    std::lock_guard l(m);
    opened.push_back({exe, url});
  };

  // A hide with nothing shown schedules nothing.
  auto quiet = surface(hooks);
  quiet->hide();
  EXPECT_EQ(quiet->scheduled(), 0u);

  auto panel = surface(hooks);
  const auto me = static_cast<std::uint32_t>(::getpid());  // the "browser": this process
  cw::CloseWarning w{std::nullopt, "firefox", 12, me, cw::WarningKind::PrivateWindows};
  panel->show(w);
  panel->show(w);  // identical: not drawn again
  ASSERT_TRUE(eventually([&] { return panel->visible(); })) << "the panel never appeared";
  EXPECT_EQ(panel->scheduled(), 1u);
  ASSERT_TRUE(panel->drawn());
  EXPECT_EQ(panel->drawn()->title, "Private windows aren't protected");
  w.seconds_left = 11;
  panel->show(w);
  ASSERT_TRUE(eventually([&] { return panel->drawn()->message.find("11 s.") != std::string::npos; }));
  EXPECT_EQ(panel->scheduled(), 2u);

  // The screenshot: the panel's own size, and more than one colour (text was drawn).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the frame reach the server
  const std::filesystem::path shot = std::filesystem::current_path() / "close_warning_panel.png";
  ASSERT_TRUE(panel->save_screenshot(shot));
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(image, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(image), 420);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 138);
  const guchar* px = gdk_pixbuf_get_pixels(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  bool varied = false;
  for (int y = 0; y < 138 && !varied; ++y)
    for (int x = 0; x < 420 && !varied; ++x) varied = std::memcmp(px + y * stride + x * channels, px, 3) != 0;
  EXPECT_TRUE(varied) << "the panel is one flat colour";
  g_object_unref(image);
  std::cout << "panel screenshot: " << shot << "\n";

  // Firefox, private windows, no add-on session listening: about:addons in the browser's own
  // executable (learned from the anchor pid while drawing).
  panel->press_button_and_wait();
  const auto self_exe = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    std::lock_guard l(m);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].exe, self_exe);
    EXPECT_EQ(opened[0].url, "about:addons");
    EXPECT_EQ(asked, std::vector<std::string>{"firefox"});
  }
  // A missing add-on opens the family's add-on page; a used-up allowance opens nothing.
  panel->show({std::nullopt, "chrome", 10, me, cw::WarningKind::AddonMissing});
  ASSERT_TRUE(eventually([&] { return panel->drawn()->title == "Chrome isn't protected yet"; }));
  panel->press_button_and_wait();
  answer = {SetupGrant::Kind::UsedUp, 1000};
  panel->press_button_and_wait();
  {
    std::lock_guard l(m);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].url, vantrel_daemon_shared::browser_inventory::addon_page_url("chrome"));
  }
  panel->hide();
  EXPECT_TRUE(eventually([&] { return !panel->visible(); }));

  // The display goes away: the helper ends with it, the daemon's side does not. A new display is
  // tried again only a minute after a helper that could not start.
  session->reset();
  panel->show({std::nullopt, "chrome", 9, me, cw::WarningKind::AddonMissing});
  EXPECT_TRUE(eventually([&] { return !panel->visible(); }));
}

}  // namespace
}  // namespace vantrel_daemon_backend::close_warning_panel
