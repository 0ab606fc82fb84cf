// The AT-SPI focus source against a real accessibility bus: a session bus of the test's own (the
// bus launcher and the registry of at-spi2-core start on demand from it), two GTK windows of two
// processes on a private X display, and xdotool moving the focus between them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/focus/focus_source.h"
#include "tests/x11/session_bus.h"
#include "tests/x11/x_session.h"

namespace vantrel_platform::focus {
namespace {

using namespace std::chrono_literals;
using vantrel_test::x11::SessionBus;
using vantrel_test::x11::XSession;

struct Reports {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::optional<FocusWindow>, FocusReason>> seen;

  FocusSink sink() {
    return {[this](std::optional<FocusWindow> w, FocusReason r) {
              std::lock_guard l(m);
              seen.emplace_back(std::move(w), r);
              cv.notify_all();
            },
            {}};
  }
  std::optional<FocusWindow> wait_title(const std::string& title, std::vector<FocusReason> reasons,
                                        std::chrono::milliseconds timeout = 15s) {
    std::unique_lock l(m);
    std::optional<FocusWindow> found;
    cv.wait_for(l, timeout, [&] {
      for (const auto& [w, r] : seen)
        if (w && w->title == title && std::find(reasons.begin(), reasons.end(), r) != reasons.end()) {
          found = w;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard l(m);
    return seen.size();
  }
};

TEST(AtspiFocus, WithoutAnAccessibilityBusTheSourceIsUnavailable) {
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  auto source = atspi_focus_source();
  EXPECT_EQ(source->capability(), Capability::Unavailable);
  auto started = source->start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no accessibility bus (AT-SPI)");
  if (before)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(AtspiFocus, ActivationsFocusAndTitleChangesOfGtkWindowsArrive) {
  auto bus = SessionBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("NO_AT_BRIDGE");
  if (auto missing = XSession::missing_tool()) GTEST_SKIP() << *missing;
  auto session = XSession::start();
  ASSERT_TRUE(session) << session.error();
  auto& x = **session;

  auto source = atspi_focus_source();
  ASSERT_EQ(source->capability(), Capability::Full);
  Reports reports;
  ASSERT_TRUE(source->start(reports.sink()));
  // The first report says what is active now (nothing yet).
  {
    std::unique_lock l(reports.m);
    ASSERT_TRUE(reports.cv.wait_for(l, 10s, [&] { return !reports.seen.empty(); }));
    EXPECT_EQ(reports.seen[0].second, FocusReason::Initial);
  }

  auto one = x.open_window_of(VANTREL_TEST_GTK_WINDOW, "vantrel-one", "VantrelOne");
  auto two = x.open_window_of(VANTREL_TEST_GTK_WINDOW, "vantrel-two", "VantrelTwo");
  ASSERT_TRUE(one && two) << "test windows did not map";

  ASSERT_TRUE(x.activate(one->id));
  auto w1 = reports.wait_title("vantrel-one", {FocusReason::AppActivated});
  ASSERT_TRUE(w1) << "no activation of window one";
  EXPECT_EQ(w1->app_name, "VantrelOne");
  EXPECT_EQ(w1->pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(one->pid)));
  EXPECT_TRUE(w1->exe_path && w1->exe_path->ends_with("vantrel_test_gtk_window"));
  EXPECT_TRUE(w1->window_id.starts_with("atspi:"));

  ASSERT_TRUE(x.activate(two->id));
  auto w2 = reports.wait_title("vantrel-two", {FocusReason::AppActivated});
  ASSERT_TRUE(w2) << "no activation of window two";
  EXPECT_EQ(w2->app_name, "VantrelTwo");
  EXPECT_NE(w2->window_id, w1->window_id);

  two->retitle("vantrel-two renamed");
  auto renamed = reports.wait_title("vantrel-two renamed", {FocusReason::WindowFocusChanged});
  ASSERT_TRUE(renamed) << "the title change was not seen";
  EXPECT_EQ(renamed->window_id, w2->window_id);

  // A title change of a window that is not active is no focus change.
  const std::size_t before = reports.size();
  one->retitle("vantrel-one renamed");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(reports.wait_title("vantrel-one renamed", {FocusReason::WindowFocusChanged}, 10ms));

  // Once stopped, nothing more is reported.
  source->stop();
  const std::size_t stopped_at = reports.size();
  ASSERT_TRUE(x.activate(one->id));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(reports.size(), stopped_at);
  EXPECT_GE(stopped_at, before);

  // Starting again reports the active window at once.
  Reports again;
  ASSERT_TRUE(source->start(again.sink()));
  auto initial = again.wait_title("vantrel-one renamed", {FocusReason::Initial, FocusReason::AppActivated});
  EXPECT_TRUE(initial) << "no report after a new start";
  source->stop();
}

}  // namespace
}  // namespace vantrel_platform::focus
