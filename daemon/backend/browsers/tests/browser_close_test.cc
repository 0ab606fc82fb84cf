// Closing a browser: real processes run copies of sleep from a browser folder, a sibling folder
// sharing its prefix, and elsewhere; only the browser's own are signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/backend/browsers/unsupported_browser_enforcer.h"

namespace vantrel_daemon_backend::unsupported_browser_enforcer {
namespace {

namespace fs = std::filesystem;

struct Sleeper {
  explicit Sleeper(const fs::path& exe) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.filename().c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it, waiting for the end.
  int wait_signal() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    reaped = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  bool running() const {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  pid_t pid = -1;
  bool reaped = false;
};

// Waits until the child has exec'd its executable (its /proc exe no longer the test's own).
void wait_exec(const Sleeper& s, const fs::path& exe) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(s.pid) + "/exe", ec) == exe) return;
    ::usleep(1000);
  }
  FAIL() << "child " << s.pid << " never ran " << exe;
}

struct BrowserTree : testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-browser-close-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl));
    for (const auto* sub : {"FakeBrowser", "FakeBrowser/helpers", "FakeBrowser2", "Tools"})
      fs::create_directory(dir / sub);
    for (const auto* exe :
         {"FakeBrowser/firefox", "FakeBrowser/helpers/renderer", "FakeBrowser2/firefox", "Tools/editor"})
      fs::copy_file("/bin/sleep", dir / exe);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(BrowserTree, OnlyTheBrowsersOwnProcessesGetSigtermNotASiblingOrAForgedAnchor) {
  const fs::path browser = dir / "FakeBrowser/firefox", renderer = dir / "FakeBrowser/helpers/renderer",
                 sibling = dir / "FakeBrowser2/firefox", other = dir / "Tools/editor";
  Sleeper main(browser), helper(renderer), beside(sibling), editor(other);
  for (auto [s, exe] : {std::pair{&main, browser}, {&helper, renderer}, {&beside, sibling}, {&editor, other}})
    wait_exec(*s, exe);

  const BrowserFocusUpdate focus{"firefox", static_cast<std::uint32_t>(main.pid), browser.string(), 0};
  auto table = vantrel_platform::processes::linux_process_table();
  auto family = family_pids(focus, *table);
  std::sort(family.begin(), family.end());
  std::vector<pid_t> expected{main.pid, helper.pid};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(family, expected);

  // The sibling and the editor as a window's forged claim, and a 0 that is skipped.
  const auto outcomes = close_browser(focus, {main.pid, helper.pid, beside.pid, editor.pid, 0}, "test");
  EXPECT_EQ(outcomes, (std::vector<CloseOutcome>{CloseOutcome::Terminated, CloseOutcome::Terminated,
                                                 CloseOutcome::NotABrowser, CloseOutcome::NotABrowser,
                                                 CloseOutcome::NotABrowser}));
  EXPECT_EQ(main.wait_signal(), SIGTERM);
  EXPECT_EQ(helper.wait_signal(), SIGTERM);
  EXPECT_TRUE(beside.running());
  EXPECT_TRUE(editor.running());

  // Once reaped, the pids are gone (unless reused meanwhile, which is then not the browser).
  const auto again = close_browser(focus, {main.pid}, "test");
  EXPECT_NE(again[0], CloseOutcome::Terminated);
}

TEST_F(BrowserTree, AFocusThatIsNotAKnownBrowserSignalsNothing) {
  const fs::path other = dir / "Tools/editor";
  Sleeper editor(other);
  wait_exec(editor, other);
  // The window claims to be a browser; its executable says otherwise. No path: nothing to check.
  for (const auto& path : {std::optional<std::string>(other.string()), std::optional<std::string>()}) {
    const BrowserFocusUpdate focus{"firefox", static_cast<std::uint32_t>(editor.pid), path, 0};
    auto table = vantrel_platform::processes::linux_process_table();
    EXPECT_EQ(close_browser(focus, family_pids(focus, *table), "test"),
              (std::vector<CloseOutcome>{CloseOutcome::NotABrowser}));
  }
  EXPECT_TRUE(editor.running());
}

std::uint64_t g_now = 0;
std::uint64_t fake_now() {
  return g_now;
}

struct CountingSurface final : close_warning::CloseWarningSurface {
  void show(close_warning::CloseWarning w) override { seconds.push_back(w.seconds_left); }
  void hide() override {}
  std::vector<std::uint64_t> seconds;
};

TEST_F(BrowserTree, TheCountdownEndsInSigtermToTheBrowsersTreeAndSparesTheSibling) {
  const fs::path browser = dir / "FakeBrowser/firefox", renderer = dir / "FakeBrowser/helpers/renderer",
                 sibling = dir / "FakeBrowser2/firefox";
  Sleeper main(browser), helper(renderer), beside(sibling);
  for (auto [s, exe] : {std::pair{&main, browser}, {&helper, renderer}, {&beside, sibling}})
    wait_exec(*s, exe);

  g_now = 5'000'000;
  EnforcerDeps deps;
  deps.website_block_gate = std::make_shared<std::atomic<bool>>(true);
  deps.preferences.block_unsupported_browsers = true;
  deps.now_ms = fake_now;  // the real process table and the real signals
  auto enforcer = UnsupportedBrowserEnforcer::spawn(std::move(deps), nullptr, nullptr);
  auto surface = std::make_shared<CountingSurface>();
  enforcer->attach_close_warnings(surface);
  enforcer->notify_focus(
      WindowSnapshot{"w", "", "firefox", browser.string(), static_cast<std::uint32_t>(main.pid)}, g_now);
  for (int i = 0; i < 39; ++i) {  // 19.5 s: 5 s of grace, then 15 s of warning less one tick
    g_now += 500;
    enforcer->tick();
  }
  EXPECT_TRUE(main.running());
  ASSERT_FALSE(surface->seconds.empty());
  EXPECT_EQ(surface->seconds.front(), 15u);
  EXPECT_EQ(surface->seconds.back(), 1u);
  g_now += 500;
  enforcer->tick();
  EXPECT_EQ(main.wait_signal(), SIGTERM);
  EXPECT_EQ(helper.wait_signal(), SIGTERM);
  EXPECT_TRUE(beside.running());
}

}  // namespace
}  // namespace vantrel_daemon_backend::unsupported_browser_enforcer
