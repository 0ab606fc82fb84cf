// The Activity screen in the real engine against a real daemon: WebKitWebDriver
// drives `vantrel --automation` under Xvfb. The daemon starts on 30 kept days of usage and 30 days
// of blocks written into its stores; the screen charts them, shows a chosen past day's tables and
// blocks with their dates, draws today's 10,000 windows, and follows the statistics watch with no
// read of its own. Screenshots are saved under the build folder. Skips with the reason when Xvfb or
// the driver is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "ui/shell/tests/activity_seed.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;
using namespace std::chrono_literals;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::Driver;
using vantrel_ui_shell::testing::which;

constexpr int kTodayWindows = vantrel_ui_shell::testing::kActivityTodayWindows;
using vantrel_ui_shell::testing::date_back;

void seed_stores(const std::filesystem::path& data) {
  vantrel_ui_shell::testing::seed_activity_stores(data);
}

class PageActivity : public ::testing::Test {
 protected:
  // Starts the daemon (as given) and the window against it.
  void open_window() {
    auto* display = Display::get();
    if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
    auto driver_path = which("WebKitWebDriver");
    if (!driver_path)
      GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
    daemon.set_env("TZ", "UTC");
    // The daemon sees no display: its focus feed stays blind, as a daemon started without the
    // session's variables is.
    daemon.unset_env("DISPLAY");
    daemon.unset_env("WAYLAND_DISPLAY");
    ASSERT_TRUE(daemon.start()) << daemon.output();
    auto home = daemon.root()->path() / "home";
    std::filesystem::create_directories(home / ".config");
    auto driver = vantrel_ui_shell::testing::start_webdriver(
        *driver_path,
        {"DISPLAY=" + display->name, "TZ=UTC", "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
         "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
        {"WAYLAND_DISPLAY"});
    ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
    driver_process_ = std::move(driver.child);
    d = std::make_unique<Driver>(driver.port);
    ASSERT_TRUE(d->wait_up()) << "WebKitWebDriver did not answer";
    ASSERT_EQ(d->start(bin("vantrel")), "");
    ASSERT_EQ(d->wait_for("document.body.dataset.ready === 'true'"), true);
    shots = std::filesystem::path(vantrel_tests::daemon_binary_dir()).parent_path() / "page-screenshots" /
            "webkit";
    std::filesystem::create_directories(shots);
  }
  void TearDown() override { d.reset(); }

  json text_of(const std::string& css) {
    return d->run("const done = arguments[arguments.length - 1]; const e = document.querySelector(" +
                  json(css).dump() + "); done(e ? e.textContent : null);");
  }
  // Chooses a day in the screen's day picker, as a user's choice does (a change event).
  void choose_day(const std::string& date) {
    d->run(
        "const done = arguments[arguments.length - 1]; const e = document.querySelector('#activity-day'); "
        "e.value = " +
        json(date).dump() + "; e.dispatchEvent(new Event('change', {bubbles: true})); done(null);");
  }

  vantrel_tests::DaemonProcess daemon;
  std::unique_ptr<Driver> d;
  std::filesystem::path shots;

 private:
  std::unique_ptr<vantrel_ui_shell::testing::Child> driver_process_;
};

TEST_F(PageActivity, KeptDaysChartedAPastDayChosenBlocksDatedAndTheWatchFollowed) {
  seed_stores(daemon.data_dir());
  open_window();
  if (HasFatalFailure() || IsSkipped()) return;
  Driver& d = *this->d;

  // Today's 10,000 windows, drawn from the moment the screen is opened.
  d.go("#/profiles");
  auto drawn_ms = d.run(
      "const done = arguments[arguments.length - 1]; const start = performance.now(); "
      "location.hash = '#/activity'; const end = Date.now() + 60000; const look = () => { "
      "const more = document.querySelector('#windows-title-more + .hint'); "
      "if (more && more.textContent.startsWith('" +
      std::to_string(kTodayWindows + 1) +
      " windows')) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - "
      "start))); "
      "else if (Date.now() > end) done(null); else requestAnimationFrame(look); }; look();");
  ASSERT_TRUE(drawn_ms.is_number()) << "today's windows were not drawn: " << text_of("main").dump();
  std::printf(
      "a day of %d windows drawn %.1f ms after the screen opened (the goal of 150 ms is "
      "measured by bench/ui/activity_window_bench.cc)\n",
      kTodayWindows + 1, drawn_ms.get<double>());
  RecordProperty("today_windows_drawn_ms", std::to_string(drawn_ms.get<double>()));
  EXPECT_EQ(d.wait_for("document.querySelectorAll('#days-chart g.bar').length === 30"), true);
  EXPECT_EQ(d.wait_for("document.querySelectorAll('#activity-day option').length === 30"), true)
      << text_of("#activity-day").dump();
  // Today at the computer: 8 hours of 300 s.
  EXPECT_EQ(d.wait_for("document.querySelector('#computer-time').textContent === "
                       "'Time at the computer today: 40 min'"),
            true)
      << text_of("#computer-time").dump();
  EXPECT_EQ(d.wait_for("document.querySelector('#activity').dataset.feed === 'watch'"), true);
  d.screenshot(shots / "activity-today.png");

  // Ten days back: its own window, application, site and hours; its blocks counted.
  const std::string past = date_back(10);
  choose_day(past);
  EXPECT_EQ(d.wait_for("document.querySelector('#windows-title-table').textContent.includes('Chapter 10')"),
            true)
      << text_of("main").dump();
  EXPECT_EQ(d.wait_for("document.querySelector('#apps-title-table').textContent.includes('reader-10')"),
            true);
  EXPECT_EQ(
      d.wait_for("document.querySelector('#sites-title-table').textContent.includes('site-10.example')"),
      true);
  EXPECT_EQ(text_of("#windows-title-table").get<std::string>().find("Draft"), std::string::npos);
  // 8 hours of 310 s: 41 min.
  EXPECT_EQ(d.wait_for("document.querySelector('#computer-time').textContent.endsWith(': 41 min')"), true)
      << text_of("#computer-time").dump();
  EXPECT_EQ(d.wait_for("document.querySelectorAll(\"#hours-chart g.bar[data-value='310']\").length === 8"),
            true);
  EXPECT_EQ(
      d.wait_for("document.querySelector('#day-blocks') && "
                 "document.querySelector('#day-blocks tbody').textContent === 'video.examplewebsite10'"),
      true)
      << text_of("main").dump();
  // The chart marks the chosen day.
  EXPECT_EQ(
      d.wait_for("document.querySelector('#days-chart g.bar.selected').dataset.key === " + json(past).dump()),
      true);
  // A recent block shows its date: yesterday's, in the window's own form of dates.
  auto dated = d.run(
      "const done = arguments[arguments.length - 1]; const t = document.querySelector('#recent-blocks "
      "time'); "
      "done(t ? [t.dateTime.slice(0, 10), t.textContent] : null);");
  ASSERT_TRUE(dated.is_array()) << text_of("main").dump();
  EXPECT_EQ(dated[0], date_back(1));
  const std::string shown = dated[1].get<std::string>();
  EXPECT_NE(shown.find(std::to_string(std::stoi(date_back(1).substr(8)))), std::string::npos) << shown;
  EXPECT_NE(shown.find(date_back(1).substr(0, 4)), std::string::npos) << shown;
  d.screenshot(shots / "activity-past-day.png");

  // The watch, not reads: a profile switched on changes the daemon's statistics and the screen
  // shows it, with no read of the statistics by the screen in 35 s.
  auto client = daemon.client();
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("Evening watch");
    q.mutable_rules()->add_blocked_websites("video.example");
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok());
    grpc::ClientContext ctx2;
    vantrel_tests::with_deadline(ctx2);
    pb::SetProfileEnabledRequest e;
    e.set_id(r.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse er;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx2, e, &er).ok());
  }
  EXPECT_EQ(d.wait_for("document.querySelector('#profile-totals') && "
                       "document.querySelector('#profile-totals').textContent.includes('Evening watch')",
                       30s),
            true)
      << text_of("main").dump();
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(d.wait_for("document.querySelector('#activity').dataset.feed"), "watch");
  EXPECT_EQ(d.wait_for("document.querySelector('#activity').dataset.reads"), "0");
  d.screenshot(shots / "activity-watched.png");
}

}  // namespace
