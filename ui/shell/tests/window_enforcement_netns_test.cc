// The window tells whether a profile is enforced, against the real root helper and daemon inside a
// private network namespace: with the helper stopped, the active profile that blocks a DNS name says
// its DNS block is not enforced and the page names the command that starts the helper; with the
// helper started, the warning goes within 15 s and the name is NXDOMAIN; with it killed again, the
// warning comes back. WebKitWebDriver drives `vantrel --automation` under Xvfb; screenshots of each
// step are kept under the build folder (page-screenshots/webkit/enforcement-*.png). Needs root, nft,
// ip, network namespaces, Xvfb and WebKitWebDriver; skips with 77 otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/daemon_shared/mtls_provision.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon/enforcement_rig.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace fake = vantrel_test::dns_upstream;
namespace shell = vantrel_ui_shell::testing;
using namespace vantrel_tests::enforcement;
using nlohmann::json;

constexpr const char* kWarning = "Its DNS block is not enforced: the root helper is not running.";

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the page's text holds `text`, as a script expression.
std::string page_says(const std::string& text) {
  return "document.body.innerText.includes(" + json(text).dump() + ")";
}

std::filesystem::path screenshot_dir() {
  // Under the build tree, beside its bin/, wherever the test runs from.
  auto shots =
      std::filesystem::path(vantrel_tests::daemon_binary_dir()).parent_path() / "page-screenshots" / "webkit";
  std::filesystem::create_directories(shots);
  return shots;
}

std::string scenario(const std::filesystem::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  auto* display = shell::Display::get();
  if (display == nullptr) return "no display";
  auto driver_path = shell::which("WebKitWebDriver");
  fake::FakeUpstream upstream(
      [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
        return fake::make_reply(q, {fake::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);

  const auto mtls_dir = dir / "mtls";
  const auto helper_log = dir / "helper.log";
  vantrel_tests::DaemonProcess daemon;
  std::unique_ptr<shell::Child> driver_process;
  std::unique_ptr<shell::Driver> d;
  pid_t helper = -1;
  auto finish = [&](std::string result) {
    if (!result.empty())
      result += "\n--- helper ---\n" + read_text(helper_log) + "\n--- daemon ---\n" + daemon.output();
    d.reset();
    driver_process.reset();
    if (daemon.running()) daemon.terminate();
    stop(helper, SIGTERM);
    // The child ends with _exit, which runs no exit handlers: the display goes here.
    if (display->server && display->server->pid > 0) ::kill(display->server->pid, SIGTERM);
    return result;
  };

  // The helper provisions the mutual-TLS material at its first start; then it is stopped, as a
  // user who has not started it yet would have it.
  helper = start_helper(mtls_dir, helper_log);
  if (!within(10s, [&] { return mtls::load_in(mtls_dir).has_value(); })) return finish("no mTLS material");
  stop(helper, SIGTERM);

  use_real_executor(daemon, mtls_dir);
  if (!daemon.start()) return finish("the daemon did not start");
  auto names = profile_with(daemon, [](pb::Rules& r) { r.add_dns_blocked_domains("blocked.test"); });
  if (names.empty() || !set_enabled(daemon, names, true))
    return finish("the name profile was not switched on");

  auto home = daemon.root()->path() / "home";
  std::filesystem::create_directories(home / ".config");
  auto driver = shell::start_webdriver(
      *driver_path,
      {"DISPLAY=" + display->name, "VANTREL_DAEMON_SOCK=" + daemon.socket_path().string(),
       "XDG_RUNTIME_DIR=" + (daemon.root()->path() / "run").string(), "HOME=" + home.string(),
       "XDG_CONFIG_HOME=" + (home / ".config").string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
      {"WAYLAND_DISPLAY"});
  if (!driver.child) return finish("WebKitWebDriver did not come up");
  driver_process = std::move(driver.child);
  d = std::make_unique<shell::Driver>(driver.port);
  if (!d->wait_up()) return finish("WebKitWebDriver did not answer");
  if (auto failure = d->start(shell::bin("vantrel")); !failure.empty())
    return finish("no session: " + failure);
  if (d->wait_for("document.body.dataset.ready === 'true'") != true)
    return finish("the page did not get ready");
  const auto shots = screenshot_dir();

  // The helper stopped: the active profile says so, and the page names the command that starts it.
  if (d->wait_for(page_says(kWarning), 30s) != true) {
    d->screenshot(shots / "enforcement-helper-stopped.png");
    return finish("the page never said that the DNS block is not enforced");
  }
  auto command = d->wait_for(
      "document.querySelector('[data-part=helper] code') && "
      "document.querySelector('[data-part=helper] code').textContent");
  if (!command.is_string() ||
      command.get<std::string>().find("vantrel-privileged-server") == std::string::npos)
    return finish("no command that starts the helper: " + command.dump());
  d->screenshot(shots / "enforcement-helper-stopped.png");
  if (ask("blocked.test") == 3) return finish("blocked.test was blocked with no helper");

  // The helper started: the warning goes within 15 s, and the name is blocked by then.
  helper = start_helper(mtls_dir, helper_log);
  const auto started = Clock::now();
  if (d->wait_for("!" + page_says(kWarning), 20s) != true) {
    d->screenshot(shots / "enforcement-helper-started.png");
    return finish("the warning stayed after the helper started");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  d->screenshot(shots / "enforcement-helper-started.png");
  std::printf("the warning went %lld ms after the helper started\n", static_cast<long long>(took.count()));
  std::fflush(stdout);
  if (took > 15s) return finish("the warning went only after " + std::to_string(took.count()) + " ms");
  if (d->wait_for(page_says("Held by the root helper.")) != true)
    return finish("the helper is not shown as holding");
  if (!within(5s, [] { return ask("blocked.test") == 3; })) return finish("blocked.test was not NXDOMAIN");

  // Killed again: the warning is back.
  stop(helper, SIGKILL);
  if (d->wait_for(page_says(kWarning), 20s) != true) return finish("the warning did not come back");
  d->screenshot(shots / "enforcement-helper-killed.png");
  return finish("");
}

}  // namespace

TEST(WindowEnforcementNetns, TheActiveProfileSaysWhetherItsDnsBlockIsEnforced) {
  if (!shell::which("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  if (!shell::which("WebKitWebDriver"))
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
  EXPECT_EQ(vantrel_test::netns::run_in_namespaces(CLONE_NEWNET, "vantrel-window-netns-", scenario), "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "window enforcement test", {"nft", "ip"});
}
