// Desktop usage of a session without X11 for the daemon: the test-clock daemon has no DISPLAY, only a
// WAYLAND_DISPLAY and a session bus, and sees the focus over the accessibility bus (AT-SPI). The GTK
// windows it watches draw on a private X display the daemon never opens.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "tests/x11/session_bus.h"
#include "tests/x11/x_session.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

TEST(DesktopUsageOverAtspi, TheDaemonOfAWaylandSessionFollowsTheFocusOverTheAccessibilityBus) {
  auto bus = vantrel_test::x11::SessionBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("NO_AT_BRIDGE");
  if (auto missing = vantrel_test::x11::XSession::missing_tool()) GTEST_SKIP() << *missing;
  auto session = vantrel_test::x11::XSession::start();
  ASSERT_TRUE(session) << session.error();
  auto& x = **session;

  DaemonProcess daemon;
  daemon.set_binary("vantrel-daemon-server-test-clock");
  daemon.unset_env("DISPLAY");
  daemon.set_env("WAYLAND_DISPLAY", "wayland-vantrel-test");
  daemon.set_env("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  daemon.set_env("TZ", "UTC");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();

  auto one = x.open_window_of(VANTREL_TEST_GTK_WINDOW, "vantrel-one", "VantrelOne");
  auto two = x.open_window_of(VANTREL_TEST_GTK_WINDOW, "vantrel-two", "VantrelTwo");
  ASSERT_TRUE(one && two) << "test windows did not map";

  const auto statistics = [&] {
    pb::GetDesktopUsageStatisticsResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto s = client->GetDesktopUsageStatistics(&ctx, {}, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  };
  const auto focused = [&](std::uint32_t window, const std::string& app, const std::string& title) {
    if (!x.activate(window)) return false;
    // A loaded machine can take seconds to pass an activation through both buses.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const auto r = statistics();
      if (r.has_current_focus() && r.current_focus().bucket_key().starts_with(app + "|" + title + "|atspi:"))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(focused(one->id, "VantrelOne", "vantrel-one")) << daemon.output();
  EXPECT_TRUE(focused(two->id, "VantrelTwo", "vantrel-two")) << daemon.output();
  EXPECT_TRUE(focused(one->id, "VantrelOne", "vantrel-one")) << daemon.output();
  EXPECT_EQ(statistics().probe_status().capability(), pb::DESKTOP_PROBE_CAPABILITY_FULL);
  EXPECT_NE(daemon.output().find("using the AT-SPI focus source"), std::string::npos) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
}  // namespace vantrel_tests
