// Starts the real `vantrel` executable: without a display, under Xvfb with SIGTERM, and driven by
// WebKitWebDriver through the page and the bridge. The display tests skip when Xvfb or the driver
// is not installed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/daemon_shared/tests/temp_dir.h"
#include "shared/runtime/base64.h"
#include "ui/shell/tests/child_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vantrel_ui_shell::testing::bin;
using vantrel_ui_shell::testing::Display;
using vantrel_ui_shell::testing::spawn;
using vantrel_ui_shell::testing::start_webdriver;
using vantrel_ui_shell::testing::which;

TEST(App, WithoutADisplayItSaysSoAndEndsCleanly) {
  auto app = spawn({bin("vantrel")}, {"XDG_RUNTIME_DIR=/tmp"}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_GT(app->pid, 0);
  // The limits of this file only end a wait for what will not come; a loaded machine may need much of
  // them.
  auto code = app->wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(app->stderr_text().find("no display available"), std::string::npos) << app->stderr_text();
}

// With nothing exported the application keeps its own log file in its data folder, owner-only;
// with developer logging it runs the full stack instead and writes its developer log.
TEST(App, TheApplicationsOwnLogFileUnlessDeveloperLoggingIsOn) {
  namespace fs = std::filesystem;
  vantrel_daemon_shared::testing::TempDir home;
  const fs::path data = home.path() / "data";
  const fs::path log = data / "com.vantrel.vantrelui/logs/vantrel.log";
  auto app = spawn({bin("vantrel")},
                   {"XDG_RUNTIME_DIR=/tmp", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + data.string(),
                    "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
                   {"DISPLAY", "WAYLAND_DISPLAY", "VANTREL_DEV_LOG_DIR", "OTEL_EXPORTER_OTLP_ENDPOINT"});
  auto code = app->wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "did not end";
  EXPECT_EQ(*code, 0) << app->stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << app->stderr_text();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove_all(data);
  const fs::path dev = home.path() / "dev";
  auto full = spawn({bin("vantrel")},
                    {"XDG_RUNTIME_DIR=/tmp", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + data.string(),
                     "VANTREL_DEV_LOG_DIR=" + dev.string(), "VANTREL_OTEL=0", "VANTREL_ERROR_REPORTS=0"},
                    {"DISPLAY", "WAYLAND_DISPLAY", "OTEL_EXPORTER_OTLP_ENDPOINT"});
  code = full->wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "did not end";
  EXPECT_EQ(*code, 0) << full->stderr_text();
  EXPECT_TRUE(fs::exists(dev / "shell.jsonl")) << full->stderr_text();
  EXPECT_FALSE(fs::exists(log)) << "the full stack has no file log of the shell's own";
}

// A display that holds every client until the test lets it through, then relays it to the real
// server: it keeps a starting window inside its connection to the display for as long as a test
// needs, after the window's signal handling is in place and before its loop runs.
class HeldDisplay {
 public:
  explicit HeldDisplay(const std::string& real) : real_("/tmp/.X11-unix/X" + real.substr(1)) {
    // Each held display of the process takes a number of its own: a client of the window before
    // (its helpers outlive it briefly) must not reach the next test's display and count as its window.
    static int instances = 0;
    for (int n = 500 + (getpid() + 50 * instances++) % 300; n < 900 && listener_ < 0; ++n) {
      std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
        listener_ = fd;
        path_ = path;
        name = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HeldDisplay() {
    stopping_ = true;
    release();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : relays_) t.join();
    if (listener_ >= 0) ::close(listener_);
    std::filesystem::remove(path_);
  }
  bool ok() const { return listener_ >= 0; }
  // Waits until a client has connected and is being held.
  bool wait_for_client(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return clients_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string name;

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      {
        std::lock_guard lock(mutex_);
        ++clients_;
      }
      changed_.notify_all();
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
    }
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, real_.c_str(), sizeof addr.sun_path - 1);
    if (!stopping_ && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[65536];
      while (!stopping_ && ::poll(fds, 2, 200) >= 0) {
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (fds[i].revents == 0) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          closed = n <= 0;
          for (ssize_t off = 0; !closed && off < n;) {
            ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
            closed = w <= 0;
            off += w;
          }
        }
        if (closed) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string real_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  int clients_ = 0;
  bool released_ = false;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// The window, started on a held display with debug logging and no telemetry export.
auto spawn_on(const HeldDisplay& held) {
  return spawn({bin("vantrel")}, {"DISPLAY=" + held.name, "VANTREL_LOG=debug", "VANTREL_OTEL=0"},
               {"WAYLAND_DISPLAY"}, true);
}

TEST(App, SigtermEndsTheWindowWithExitZero) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  // The window reaches its display only once its signal handling is in place; until then a SIGTERM
  // has its default action, however long a loaded machine takes to get there.
  HeldDisplay held(display->name);
  ASSERT_TRUE(held.ok()) << "no free display number for the held display";
  auto app = spawn_on(held);
  ASSERT_GT(app->pid, 0);
  ASSERT_TRUE(held.wait_for_client(60s)) << "the window never reached its display: " << app->stderr_text();
  held.release();
  EXPECT_FALSE(app->wait_for(2500ms).has_value()) << "the window ended by itself: " << app->stderr_text();
  ASSERT_EQ(kill(app->pid, SIGTERM), 0);
  auto code = app->wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM";
  EXPECT_EQ(*code, 0) << app->stderr_text();
  // One info line, then the tracked tasks aborted (the exec gate's re-activation still waits for
  // a daemon this test does not start) before telemetry's flush ends the process.
  auto out = app->stderr_text();
  auto line = out.find("termination signal received; shutting down gracefully");
  EXPECT_NE(line, std::string::npos) << out;
  auto aborted = out.find("exec-gate-reactivation", line == std::string::npos ? 0 : line);
  EXPECT_NE(aborted, std::string::npos) << out;
  EXPECT_NE(out.find("task aborted"), std::string::npos) << out;
}

// A SIGTERM while the window is still starting (here: connecting to its display) ends it as soon as
// its loop would run, with exit code 0, instead of being lost.
TEST(App, SigtermDuringStartUpEndsTheWindowOnceItsLoopWouldRun) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  HeldDisplay held(display->name);
  ASSERT_TRUE(held.ok()) << "no free display number for the held display";
  auto app = spawn_on(held);
  ASSERT_GT(app->pid, 0);
  ASSERT_TRUE(held.wait_for_client(20s)) << "the window never reached its display: " << app->stderr_text();
  ASSERT_EQ(kill(app->pid, SIGTERM), 0);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (app->stderr_text().find("termination signal received") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(app->stderr_text().find("termination signal received"), std::string::npos) << app->stderr_text();
  held.release();
  auto code = app->wait_for(60s);
  ASSERT_TRUE(code.has_value()) << "the window kept running after a SIGTERM during its start-up";
  EXPECT_EQ(*code, 0) << app->stderr_text();
}

TEST(App, WebDriverDrivesThePageThroughTheBridge) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path)
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
  auto driver = start_webdriver(*driver_path, {"DISPLAY=" + display->name}, {"WAYLAND_DISPLAY"});
  ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
  httplib::Client client("127.0.0.1", driver.port);
  client.set_read_timeout(60, 0);

  json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", bin("vantrel")}, {"args", {"--automation"}}}}}}}}};
  auto created = client.Post("/session", caps.dump(), "application/json");
  ASSERT_TRUE(created) << "driver unreachable";
  auto session = json::parse(created->body, nullptr, false);
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << created->body;
  std::string id = session["value"]["sessionId"];
  std::string base = "/session/" + id;

  auto run = [&](const std::string& script) {
    json body = {{"script", script}, {"args", json::array()}};
    auto r = client.Post(base + "/execute/async", body.dump(), "application/json");
    EXPECT_TRUE(r);
    return r ? json::parse(r->body, nullptr, false) : json();
  };

  auto url = client.Get(base + "/url");
  ASSERT_TRUE(url);
  // The declared page: the application-relative "index.html".
  EXPECT_EQ(json::parse(url->body)["value"], "vantrel://localhost/index.html");

  auto page = run(R"(const done = arguments[arguments.length - 1];
    const wait = () => document.body && document.body.dataset.ready === "true" ? done({
      commands: window.vantrel.commands.length, title: document.title,
      nav: [...document.querySelectorAll('nav[aria-label="Main"] a')].map((a) => a.textContent),
      heading: document.querySelector("main h1") && document.querySelector("main h1").textContent,
      devTrace: typeof window.__VANTREL_DEV_TRACE__ })
      : setTimeout(wait, 20);
    wait();)");
  EXPECT_EQ(page["value"], json({{"commands", 148},
                                 {"title", "Vantrel"},
                                 {"nav",
                                  {"Profiles", "Block lists", "Activity", "Protection", "Account and sync",
                                   "Partners and groups", "Settings"}},
                                 {"heading", "Profiles"},
                                 {"devTrace", "undefined"}}))
      << page.dump();

  auto call = run(R"(const done = arguments[arguments.length - 1];
    (async () => {
      const out = {};
      out.facts = {};
      for (const key of ["app.name", "app.version", "app.identifier", "window.title", "window.inner_size"])
        out.facts[key] = await window.vantrel.module(key, {});
      out.facts.bridge = window.vantrel.version;
      // The web inspector is on, as the window's declaration has it: open, then closed again.
      out.devtools = [await window.vantrel.module("webview.internal_toggle_devtools", {}),
                      await window.vantrel.module("webview.internal_toggle_devtools", {})];
      out.cancel = await window.vantrel.invoke("cancel_oidc_login_command", {});
      try { await window.vantrel.invoke("set_sync_endpoint_command", {}); } catch (e) { out.unknown = e; }
      try { await window.vantrel.invoke("get_profile_command", {}); } catch (e) { out.args = e; }
      try { await window.vantrel.module("window.set_size", {}); } catch (e) { out.acl = e; }
      out.event = await new Promise((resolve) => {
        window.vantrel.listen("bridge-check", (name, payload) => resolve({ name, payload }))
          .then(() => window.vantrel.module("event.emit", { event: "bridge-check", payload: { n: 1 } }));
      });
      return out;
    })().then(done, (e) => done({ failed: String(e) }));)");
  json expected = {
      // Named from the package facts, the window from its declaration.
      {"facts",
       {{"app.name", "Vantrel"},
        {"app.version", "1.0.2"},
        {"app.identifier", "com.vantrel.vantrelui"},
        {"window.title", "Vantrel"},
        {"window.inner_size", {{"width", 1200}, {"height", 800}}},
        {"bridge", "1.0.2"}}},
      {"devtools", {nullptr, nullptr}},
      {"cancel", nullptr},
      {"unknown", "Command set_sync_endpoint_command not found"},
      {"args",
       "invalid args `id` for command `get_profile_command`: command get_profile_command missing required "
       "key id"},
      {"acl", "Command window.set_size not allowed by ACL"},
      {"event", {{"name", "bridge-check"}, {"payload", {{"n", 1}}}}},
  };
  EXPECT_EQ(call["value"], expected) << call.dump();

  auto shot = client.Get(base + "/screenshot");
  ASSERT_TRUE(shot);
  auto png = vantrel_runtime::base64_decode(json::parse(shot->body)["value"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  const char* out_dir = std::getenv("VANTREL_BIN_DIR");
  std::filesystem::path path = std::filesystem::path(out_dir ? out_dir : ".") / ".." / "vantrel-window.png";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
  client.Delete(base);
}

TEST(App, DeveloperLoggingDefinesThePageTraceFlagEvenWhenItsFolderIsEmpty) {
  auto* display = Display::get();
  if (display == nullptr) GTEST_SKIP() << "Xvfb is not installed (scripts/setup-deps installs xvfb)";
  auto driver_path = which("WebKitWebDriver");
  if (!driver_path)
    GTEST_SKIP() << "WebKitWebDriver is not installed (scripts/setup-deps installs webkit2gtk-driver)";
  // An empty folder is the working directory, where the app writes its log: give it one of its own
  // (the driver and the app inherit it) rather than the folder the test was started from.
  vantrel_daemon_shared::testing::TempDir cwd;
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto driver = start_webdriver(*driver_path, {"DISPLAY=" + display->name, "VANTREL_DEV_LOG_DIR="},
                                {"WAYLAND_DISPLAY"});
  std::filesystem::current_path(before);
  ASSERT_TRUE(driver.child) << "WebKitWebDriver did not come up";
  httplib::Client client("127.0.0.1", driver.port);
  client.set_read_timeout(60, 0);
  json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", bin("vantrel")}, {"args", {"--automation"}}}}}}}}};
  auto created = client.Post("/session", caps.dump(), "application/json");
  ASSERT_TRUE(created) << "driver unreachable";
  auto session = json::parse(created->body, nullptr, false);
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << created->body;
  std::string base = "/session/" + session["value"]["sessionId"].get<std::string>();
  json body = {{"script", "return window.__VANTREL_DEV_TRACE__;"}, {"args", json::array()}};
  auto r = client.Post(base + "/execute/sync", body.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["value"], true) << r->body;
  client.Delete(base);
}

}  // namespace
