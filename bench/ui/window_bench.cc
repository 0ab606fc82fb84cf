// The real window under Xvfb, driven by WebKitWebDriver: cold start (session request to the page's
// first contentful paint and to the page being ready) and the round trip of one `invoke` through
// the bridge, measured in the page. Prints the figures; skips when Xvfb or the driver is missing.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "ui/shell/tests/child_process.h"

using nlohmann::json;
using namespace vantrel_ui_shell::testing;

int main() {
  auto* display = Display::get();
  auto driver_path = which("WebKitWebDriver");
  if (display == nullptr || !driver_path) {
    std::printf("window bench skipped: Xvfb or WebKitWebDriver is not installed\n");
    return 0;
  }
  auto driver = start_webdriver(*driver_path, {"DISPLAY=" + display->name}, {"WAYLAND_DISPLAY"});
  if (!driver.child) {
    std::printf("window bench: WebKitWebDriver did not come up\n");
    return 1;
  }
  httplib::Client client("127.0.0.1", driver.port);
  client.set_read_timeout(60, 0);

  std::vector<double> cold_ms, paint_ms, invoke_us;
  for (int round = 0; round < 5; ++round) {
    json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", bin("vantrel")}, {"args", {"--automation"}}}}}}}}};
    auto t0 = std::chrono::steady_clock::now();
    auto created = client.Post("/session", caps.dump(), "application/json");
    if (!created) {
      std::printf("window bench: driver unreachable\n");
      return 1;
    }
    std::string base = "/session/" + json::parse(created->body)["value"]["sessionId"].get<std::string>();
    auto run = [&](const std::string& script) {
      json body = {{"script", script}, {"args", json::array()}};
      auto r = client.Post(base + "/execute/async", body.dump(), "application/json");
      return r ? json::parse(r->body, nullptr, false)["value"] : json();
    };
    auto ready = run(R"(const done = arguments[arguments.length - 1];
      const wait = () => document.body && document.body.dataset.ready === "true"
        ? done((performance.getEntriesByName("first-contentful-paint")[0] || {}).startTime || -1)
        : setTimeout(wait, 5);
      wait();)");
    cold_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (ready.is_number()) paint_ms.push_back(ready.get<double>());
    auto per_call = run(R"(const done = arguments[arguments.length - 1];
      (async () => {
        for (let i = 0; i < 50; i++) await window.vantrel.invoke("cancel_oidc_login_command", {});
        const n = 1000, t = performance.now();
        for (let i = 0; i < n; i++) await window.vantrel.invoke("cancel_oidc_login_command", {});
        return (performance.now() - t) * 1000 / n;
      })().then(done, () => done(-1));)");
    if (per_call.is_number()) invoke_us.push_back(per_call.get<double>());
    client.Delete(base);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("window cold start, session request to page ready: median %.0f ms over %zu starts\n",
              median(cold_ms), cold_ms.size());
  std::printf("page navigation to first contentful paint: median %.0f ms\n", median(paint_ms));
  std::printf("invoke round trip through the bridge (at-once command): median %.1f us per call\n",
              median(invoke_us));
  return 0;
}
