// The Activity screen on a day of 10,000 windows, in the real window (`vantrel --automation` under
// Xvfb, driven by WebKitWebDriver) against a real daemon started on 30 seeded days: from the screen
// opened (the first time after the window started, over several starts, and again), and from today
// chosen in the day picker, to the frame that shows the day's windows. Also where the time goes:
// the daemon's statistics and detail answers over its socket (time and size), the desktop
// application's conversion of the statistics into the page's JSON, and in the page the moment the
// watch's snapshot arrives. Prints median and slowest of each over the runs and the machine's load;
// exits 1 when a median passes 150 ms, 77 when Xvfb or the driver is missing.
//
//   activity_window_bench [--runs N] [--starts N]
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/daemon/daemon_process.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/shell/tests/activity_seed.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using nlohmann::json;
using namespace vantrel_ui_shell::testing;

constexpr double kGoalMs = 150;

struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median() const {
    if (ms.empty()) return -1;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double slowest() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
  double fastest() const { return ms.empty() ? -1 : *std::min_element(ms.begin(), ms.end()); }
};

void print(const char* name, const Figures& f) {
  std::printf("  %-52s median %7.1f ms, fastest %7.1f, slowest %7.1f over %zu runs\n", name, f.median(),
              f.fastest(), f.slowest(), f.ms.size());
}

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string load_note() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A page script that waits until today's windows table shows its first rows and says how many
// windows the day has, and answers the time since `start` (a performance.now() of the page) to the
// frame that shows them, and to the arrival of the last statistics snapshot. The look runs in a
// frame's callback, before that frame paints; the callback of the next frame runs after it.
std::string drawn_script(const std::string& before) {
  return "const done = arguments[arguments.length - 1]; " + before +
         " const end = Date.now() + 60000; const look = () => { "
         "const more = document.querySelector('#windows-title-more + .hint'); "
         "const rows = document.querySelectorAll('#windows-title-table tbody tr').length; "
         "if (more && rows > 0 && more.textContent.startsWith('" +
         std::to_string(kActivityTodayWindows + 1) +
         " windows')) requestAnimationFrame(() => done([performance.now() - "
         "start, (window.__benchArrived || start) - start])); "
         "else if (Date.now() > end) done(null); else requestAnimationFrame(look); }; look();";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int starts = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--starts") == 0) starts = std::max(1, std::atoi(argv[i + 1]));
  }

  auto* display = Display::get();
  auto driver_path = which("WebKitWebDriver");
  if (display == nullptr || !driver_path) {
    std::printf("SKIP: the Activity window bench needs Xvfb and WebKitWebDriver\n");
    return 77;
  }

  vantrel_tests::DaemonProcess daemon;
  seed_activity_stores(daemon.data_dir());
  daemon.set_env("TZ", "UTC");
  daemon.unset_env("DISPLAY");
  daemon.unset_env("WAYLAND_DISPLAY");
  if (!daemon.start()) {
    std::printf("the daemon did not start:\n%s\n", daemon.output().c_str());
    return 1;
  }
  const std::string today = date_back(0);
  std::printf("a day of %d windows, %d kept days; load before: %s\n", kActivityTodayWindows + 1,
              kActivityDays, load_note().c_str());

  // The daemon's answers over its socket, and the desktop application's conversion of the statistics.
  {
    auto client = daemon.client();
    Figures stats, detail_all, detail_today, convert;
    std::size_t stats_bytes = 0, all_bytes = 0, today_bytes = 0, json_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      {
        grpc::ClientContext ctx;
        pb::GetDesktopUsageStatisticsResponse r;
        auto t0 = std::chrono::steady_clock::now();
        if (!client->GetDesktopUsageStatistics(&ctx, {}, &r).ok()) return 1;
        stats.add(since_ms(t0));
        stats_bytes = r.ByteSizeLong();
        auto t1 = std::chrono::steady_clock::now();
        const std::string text =
            vantrel_ui_commands::grpc_client::desktop_usage_statistics_from_proto(r).dump(
                -1, ' ', false, json::error_handler_t::replace);
        convert.add(since_ms(t1));
        json_bytes = text.size();
      }
      for (bool all : {true, false}) {
        grpc::ClientContext ctx;
        pb::GetDesktopUsageDetailRequest q;
        if (!all) q.add_dates(today);
        pb::GetDesktopUsageDetailResponse r;
        auto t0 = std::chrono::steady_clock::now();
        if (!client->GetDesktopUsageDetail(&ctx, q, &r).ok()) return 1;
        (all ? detail_all : detail_today).add(since_ms(t0));
        (all ? all_bytes : today_bytes) = r.ByteSizeLong();
      }
    }
    std::printf("the daemon's answers (a direct gRPC client):\n");
    print(("statistics, " + std::to_string(stats_bytes) + " bytes").c_str(), stats);
    print(("the page's JSON of it, " + std::to_string(json_bytes) + " bytes").c_str(), convert);
    print(("detail of every kept day, " + std::to_string(all_bytes) + " bytes").c_str(), detail_all);
    print(("detail of today, " + std::to_string(today_bytes) + " bytes").c_str(), detail_today);
  }

  auto home = daemon.root()->path() / "home";
  std::filesystem::create_directories(home / ".config");
  auto driver = start_webdriver(
      *driver_path,
      {"DISPLAY=" + display->name, "TZ=UTC", "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
       "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
       "XDG_CONFIG_HOME=" + (home / ".config").string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
      {"WAYLAND_DISPLAY"});
  if (!driver.child) {
    std::printf("WebKitWebDriver did not come up\n");
    return 1;
  }
  Figures startup, first, first_arrived, opened, arrived, drawn_after, chosen;
  for (int start = 0; start < starts; ++start) {
    // Each start a new window, the daemon kept running as a user's is.
    Driver d(driver.port);
    auto t0 = std::chrono::steady_clock::now();
    if (!d.wait_up() || !d.start(bin("vantrel")).empty() ||
        d.wait_for("document.body.dataset.ready === 'true'") != true) {
      std::printf("the window did not come up\n");
      return 1;
    }
    startup.add(since_ms(t0));
    // The moment each statistics snapshot reaches the page, heard by a listener of the bench's own.
    d.run(
        "const done = arguments[arguments.length - 1]; window.vantrel.listen("
        "'desktop-usage-statistics-updated', () => { window.__benchArrived = performance.now(); })"
        ".then(() => done(null), () => done(null));");

    // The first start measures the openings after the first; the others the first alone.
    for (int i = 0; i < (start == 0 ? runs + 1 : 1); ++i) {
      d.go("#/profiles");
      d.wait_for("!document.querySelector('#activity')");
      auto r =
          d.run(drawn_script("window.__benchArrived = undefined; const start = performance.now(); "
                             "location.hash = '#/activity';"));
      if (!r.is_array()) {
        std::printf("the screen did not draw today's windows\n");
        return 1;
      }
      // The first opening after the window starts also pays for the page's first use of the
      // screen's code and the engine's of its fonts and forms: counted apart.
      if (i == 0) {
        first.add(r[0].get<double>());
        first_arrived.add(r[1].get<double>());
        continue;
      }
      opened.add(r[0].get<double>());
      arrived.add(r[1].get<double>());
      drawn_after.add(r[0].get<double>() - r[1].get<double>());

      // A past day, then today again, as the user picks it.
      d.run(
          "const done = arguments[arguments.length - 1]; const e = document.querySelector('#activity-day'); "
          "e.value = " +
          json(date_back(10)).dump() +
          "; e.dispatchEvent(new Event('change', {bubbles: true})); done(null);");
      d.wait_for(
          "document.querySelector('#windows-title-table') && "
          "document.querySelector('#windows-title-table').textContent.includes('Chapter 10')");
      auto c = d.run(drawn_script(
          "const start = performance.now(); const e = document.querySelector('#activity-day'); e.value = " +
          json(today).dump() + "; e.dispatchEvent(new Event('change', {bubbles: true}));"));
      if (!c.is_array()) {
        std::printf("choosing today did not draw its windows\n");
        return 1;
      }
      chosen.add(c[0].get<double>());
    }
  }
  std::printf("the real window (load after: %s):\n", load_note().c_str());
  print("window started -> page ready (polled every 50 ms)", startup);
  print("first opening after the window started -> drawn", first);
  print("  of which: opened -> the watch's snapshot arrived", first_arrived);
  print("screen opened again -> today's windows drawn", opened);
  print("  of which: opened -> the watch's snapshot arrived", arrived);
  print("  of which: snapshot arrived -> drawn", drawn_after);
  print("today chosen in the day picker -> drawn", chosen);
  std::printf("goal: %.0f ms\n", kGoalMs);
  return first.median() > kGoalMs || opened.median() > kGoalMs || chosen.median() > kGoalMs ? 1 : 0;
}
