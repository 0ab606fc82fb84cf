#include "daemon/executor/app_blocker/blocker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "daemon/backend/activity/block_log_sink.h"
#include "daemon/executor/testing/test_programs.h"
#include "platform/exec_gate/fake_gate_server.h"
#include "platform/processes/fake_processes.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_executor::app_blocker {
namespace {

namespace fs = std::filesystem;
using vantrel_daemon_backend::block_log::BlockLog;
using vantrel_platform::processes::linux_process_table;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/vantrel-blocker-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

fs::path sleeper() {
  return vantrel_daemon_executor::testing::test_program("vantrel_test_sleeper");
}

// A child process; reaped (and killed if still there) at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(const fs::path& exe, bool ignore_term = false, const char* arg = nullptr) {
    pid = ::fork();
    if (pid == 0) {
      if (arg) {
        ::execl(exe.c_str(), exe.c_str(), arg, nullptr);
      } else if (ignore_term) {
        ::execl(exe.c_str(), exe.c_str(), "--ignore-term", nullptr);
      } else {
        ::execl(exe.c_str(), exe.c_str(), nullptr);
      }
      ::_exit(127);
    }
  }
  // Whether it has exited (reaps it); waits up to `wait`.
  bool ended_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Until `pid` runs `exe` and its exec has finished: the kernel shows the new executable a moment
// before the new command line.
void wait_exec(pid_t pid, const fs::path& exe) {
  auto t = linux_process_table();
  for (int i = 0; i < 1000; ++i) {
    if (auto info = t->describe(pid); info && info->exe == exe.string() && !t->launch_of(pid, 0).argv.empty())
      return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "child never ran " << exe;
}

// The machine's process table narrowed to this test process and its children: a sweep ends every
// copy of a blocked program on the machine, and other tests running at the same time start copies of
// the same stand-in program.
class OwnProcesses final : public vantrel_platform::processes::ProcessTable {
 public:
  std::vector<ProcessInfo> list() override { return only_own(real_->list()); }
  std::vector<ProcessInfo> list_executables() override { return only_own(real_->list_executables()); }
  std::vector<pid_t> pids() override {
    auto all = real_->pids();
    std::erase_if(all, [](pid_t p) { return !own(p); });
    return all;
  }
  std::optional<ProcessInfo> describe(pid_t pid) override {
    if (!own(pid)) return std::nullopt;
    return real_->describe(pid);
  }
  std::unique_ptr<vantrel_platform::processes::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
    return own(pid) ? real_->open(pid, start) : nullptr;
  }
  vantrel_platform::processes::Launch launch_of(pid_t pid, unsigned parts) override {
    return own(pid) ? real_->launch_of(pid, parts) : vantrel_platform::processes::Launch{};
  }

 private:
  static bool own(pid_t pid) {
    if (pid == ::getpid()) return true;
    // One line. getline, not a stream-buffer iterator: the read of a process that ended since the
    // open fails (ESRCH), which the iterator would throw out of the blocker's thread.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid == ::getpid();
  }
  static std::vector<ProcessInfo> only_own(std::vector<ProcessInfo> v) {
    std::erase_if(v, [](const ProcessInfo& p) { return !own(p.pid); });
    return v;
  }
  std::unique_ptr<ProcessTable> real_ = linux_process_table();
};

bool never_system(const fs::path&, const struct stat&) {
  return false;
}
bool always_system(const fs::path&, const struct stat&) {
  return true;
}

struct Fixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<BlockLog> log = BlockLog::create();
  std::vector<std::pair<std::string, std::string>> notices;
  std::mutex notices_mutex;

  BlockerConfig config(app_fingerprint::SystemCodeCheck system = never_system,
                       std::vector<DesktopApp> apps = {}) {
    BlockerConfig c;
    c.self_pid = ::getpid();
    c.table = std::make_shared<OwnProcesses>();
    c.applications = [apps] { return apps; };
    c.judge = std::make_shared<app_fingerprint::ExecutableFingerprints>(std::move(system));
    c.block_log = vantrel_daemon_backend::block_log::BlockLogSink::over(log);
    c.notice = [this](const std::string& name, const std::string& id) {
      std::lock_guard lock(notices_mutex);
      notices.emplace_back(name, id);
    };
    return c;
  }
  fs::path copy(const std::string& name) {
    auto p = dir.path / name;
    fs::copy_file(sleeper(), p);
    return fs::canonical(p);
  }
};

TEST_F(Fixture, NoticesAreDebouncedForFiveSecondsPerApplication) {
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  auto c = config();
  c.now = [&t] { return t; };
  BlockerState state(std::move(c));
  state.notify_blocked("Chat", "org.example.Chat");
  t += 4999ms;
  state.notify_blocked("Chat", "org.example.Chat");
  state.notify_blocked("Chat renamed", "org.example.Chat");  // the same key: the identifier
  state.notify_blocked("games", "");                         // keyed by its name
  t += 1ms;
  state.notify_blocked("Chat", "org.example.Chat");
  state.notify_blocked("games", "");
  state.notify_blocked("", "");  // anonymous: never announced
  std::lock_guard lock(notices_mutex);
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{
                         {"Chat", "org.example.Chat"}, {"games", ""}, {"Chat", "org.example.Chat"}}));
}

// Each pattern is resolved to its installed application's executable or warned about; a pass names
// the resolved roots, and each ended application is forwarded to the notice with its quoted identity.
TEST_F(Fixture, ResolvedRootsAndNoticesAreLoggedInTheBlockersWords) {
  namespace logcap = vantrel_types::logging::testing;
  auto exe = copy("game");
  BlockerState state(config(never_system, {DesktopApp{"org.example.Game", "Game", exe.string(), {}, {}}}));
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "debug");
  state.set_patterns({"org.example.Game", "not-installed"});
  state.refresh_applications();
  state.resolve_bundle_paths();
  Child child(exe);
  wait_exec(child.pid, exe);
  EXPECT_EQ(state.enforce_pass("AddBlock"), 1u);
  logcap::uninstall();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& j : lines.json()) got.emplace_back(j["level"], j["fields"]["message"]);
  auto has = [&](const std::string& level, const std::string& message) {
    return std::find(got.begin(), got.end(), std::pair(level, message)) != got.end();
  };
  const std::string q = "\"" + exe.string() + "\"";
  EXPECT_TRUE(
      has("DEBUG", "vantrel_app_blocker: resolved the program of application \"org.example.Game\": " + q));
  EXPECT_TRUE(has("WARN",
                  "vantrel_app_blocker: no installed application (.desktop entry) found for block pattern "
                  "\"not-installed\"; path-based "
                  "matching unavailable"));
  EXPECT_TRUE(has("INFO",
                  "vantrel_app_blocker: enforce AddBlock terminated 1 process(es); app_roots=[(\"org."
                  "example.Game\", " +
                      q + ")]"));
  EXPECT_TRUE(
      has("DEBUG", "block_notification: kill confirmed; forwarding name=Game app_id=org.example.Game"));
  EXPECT_TRUE(has("INFO", "block_notification: dispatching name=\"Game\" app_id=\"org.example.Game\""));
}

// A fingerprint refresh counts as a change, and is logged, only when its report differs from the
// last one; the first one always does.
TEST_F(Fixture, OnlyARefreshWithADifferentReportIsAChange) {
  namespace logcap = vantrel_types::logging::testing;
  BlockerState state(config());
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "info");
  state.set_patterns({"not-installed"});
  EXPECT_TRUE(state.refresh_fingerprints("rules changed"));
  state.set_patterns({"not-installed-either"});  // another list, due at once, the same counters
  EXPECT_FALSE(state.refresh_fingerprints("rules changed"));
  EXPECT_FALSE(state.refresh_fingerprints("tick"));  // not due
  logcap::uninstall();
  std::size_t resolved = 0;
  for (const auto& j : lines.json())
    if (j["fields"]["message"].get<std::string>().starts_with(
            "vantrel_app_blocker: app fingerprints resolved"))
      ++resolved;
  EXPECT_EQ(resolved, 1u);
}

TEST_F(Fixture, LaunchObserverEndsAMatchingChildWithinOnePollInterval) {
  auto exe = copy("blocked-game");
  auto state = std::make_shared<BlockerState>(config());
  state->set_patterns({"blocked-game"});
  asio::io_context io;
  auto observer = std::make_shared<LaunchObserver>(state);
  observer->start(io.get_executor());
  std::thread loop([&] { io.run_for(3s); });
  std::this_thread::sleep_for(150ms);  // the first poll only learns what already runs

  // Three launches; the fastest must be ended within one interval plus what the fork, the exec and
  // the kill take (a loaded machine can stall any single one; the benchmark gives the distribution).
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Child child(exe);
    EXPECT_TRUE(child.ended_within(1500ms));
    best = std::min(best, std::chrono::steady_clock::now() - t0);
  }
  io.stop();
  loop.join();
  observer->stop();
  EXPECT_LT(best, kLaunchPoll + 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(best).count();
  std::lock_guard lock(notices_mutex);
  ASSERT_EQ(notices.size(), 1u);  // debounced: one notice for the three kills within 5 s
  EXPECT_EQ(notices[0].first, "blocked-game");
}

TEST(LaunchCadence, EachPollIsDueOneIntervalAfterTheLastWasDue) {
  const auto due = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    std::chrono::microseconds now;  // after `due`
    std::chrono::microseconds next;
  } cases[] = {
      {3ms, 100ms},          // the poll took 3 ms: the next one is still due at its moment
      {99999us, 100ms},      // just before that moment
      {100ms, 100ms},        // at it: runs at once
      {100001us, 100001us},  // held up past it: at once, not a whole interval later
      {350ms, 350ms},        // several missed: one poll, not a burst
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_poll_due(due, due + c.now, kLaunchPoll), due + c.next) << c.now.count();
  }
}

// A launch observer over `table` blocking "blocked-game", once its first poll has learned what
// already runs.
std::shared_ptr<LaunchObserver> observer_blocking_a_game(
    std::shared_ptr<vantrel_platform::processes::ProcessTable> table) {
  BlockerConfig c;
  c.self_pid = 1;
  c.table = std::move(table);
  c.applications = [] { return std::vector<DesktopApp>{}; };
  c.judge = std::make_shared<app_fingerprint::ExecutableFingerprints>(never_system);
  auto state = std::make_shared<BlockerState>(std::move(c));
  state->set_patterns({"blocked-game"});
  auto observer = std::make_shared<LaunchObserver>(state);
  observer->poll_once();
  return observer;
}

// A launcher forks, and the poll sees the child before it has exec'd the blocked program.
struct ForkBeforeExec : ::testing::Test {
  std::shared_ptr<vantrel_platform::processes::FakeProcessTable> table =
      std::make_shared<vantrel_platform::processes::FakeProcessTable>();
  std::shared_ptr<LaunchObserver> observer;
  void SetUp() override {
    table->add({100, 1, "/nonexistent/launcher", "", 1});
    observer = observer_blocking_a_game(table);
  }
  void exec(pid_t pid, std::uint64_t start, const std::string& exe) {
    table->add({pid, start, exe, "", 100});
  }
};

TEST_F(ForkBeforeExec, TheForkIsJudgedByAFollowUpOnceItHasExecd) {
  exec(101, 7, "/nonexistent/launcher");  // forked, not yet exec'd
  exec(102, 8, "/nonexistent/editor");    // exec'd already, and allowed
  EXPECT_EQ(observer->poll_once(), 0u);
  EXPECT_TRUE(observer->awaiting_exec());  // only the fork is followed up
  EXPECT_EQ(observer->follow_up_once(), 0u);
  exec(101, 7, "/nonexistent/blocked-game");
  EXPECT_EQ(observer->follow_up_once(), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{101});
  EXPECT_FALSE(observer->awaiting_exec());
}

TEST_F(ForkBeforeExec, FollowUpsLastUntilTheNextPollWhichThenWatchesTheFork) {
  exec(101, 7, "/nonexistent/launcher");
  observer->poll_once();
  EXPECT_TRUE(observer->awaiting_exec());
  observer->poll_once();
  EXPECT_FALSE(observer->awaiting_exec());
  exec(101, 7, "/nonexistent/blocked-game");
  EXPECT_EQ(observer->follow_up_once(), 0u);
  EXPECT_EQ(observer->poll_once(), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{101});
}

TEST_F(ForkBeforeExec, APidReusedBeforeTheFollowUpIsJudgedAsTheNewProcessItIs) {
  exec(101, 7, "/nonexistent/launcher");
  observer->poll_once();
  table->remove(101);
  exec(101, 9, "/nonexistent/blocked-game");  // another process under the same pid
  EXPECT_EQ(observer->follow_up_once(), 0u);  // not through the old one's record
  EXPECT_TRUE(table->ended().empty());
  EXPECT_EQ(observer->poll_once(), 1u);  // the poll finds it as new
  EXPECT_EQ(table->ended(), std::vector<pid_t>{101});
}

// A new process whose executable cannot be read (another user's) costs each poll one read of its
// link, not a whole look, and is judged once the link can be read.
TEST(RecentProcesses, AnUnreadableOneIsLookedAtByItsLinkUntilItCanBeRead) {
  namespace pp = vantrel_platform::processes;
  struct Counting final : pp::ProcessTable {
    std::shared_ptr<pp::FakeProcessTable> fake = std::make_shared<pp::FakeProcessTable>();
    int described = 0;
    std::vector<ProcessInfo> list() override { return fake->list(); }
    std::vector<ProcessInfo> list_executables() override { return fake->list_executables(); }
    std::vector<pid_t> pids() override { return fake->pids(); }
    std::optional<ProcessInfo> describe(pid_t pid) override {
      ++described;
      return fake->describe(pid);
    }
    std::optional<std::string> executable_of(pid_t pid) override { return fake->executable_of(pid); }
    std::unique_ptr<pp::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
      return fake->open(pid, start);
    }
  };
  auto table = std::make_shared<Counting>();
  table->fake->add({100, 1, "/nonexistent/launcher", "", 1});
  auto observer = observer_blocking_a_game(table);
  table->fake->add({101, 7, "", "", 100});
  EXPECT_EQ(observer->poll_once(), 0u);
  const int looks = table->described;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(observer->poll_once(), 0u);
  EXPECT_EQ(table->described, looks) << "no whole look while its link cannot be read";
  table->fake->add({101, 7, "/nonexistent/blocked-game", "", 100});
  EXPECT_EQ(observer->poll_once(), 1u);
  EXPECT_EQ(table->fake->ended(), std::vector<pid_t>{101});
}

// The kernel shows a loader's new executable a moment before its new command line. Caught in that
// moment, a blocked program run through the loader is judged without its arguments; those that
// appear a moment later are the ones the next look judges, whichever read of them came first.
TEST(LoaderCaughtMidExec, TheCommandLineThatAppearsAfterTheFirstLookIsJudged) {
  namespace pp = vantrel_platform::processes;
  // The fake table, with the launched process's command line missing from its first `hidden` reads.
  struct LateCommandLine final : pp::ProcessTable {
    std::shared_ptr<pp::FakeProcessTable> fake = std::make_shared<pp::FakeProcessTable>();
    pid_t late = 0;
    int hidden = 0;
    std::vector<ProcessInfo> list() override { return fake->list(); }
    std::vector<ProcessInfo> list_executables() override { return fake->list_executables(); }
    std::vector<pid_t> pids() override { return fake->pids(); }
    std::optional<ProcessInfo> describe(pid_t pid) override { return fake->describe(pid); }
    std::unique_ptr<pp::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
      return fake->open(pid, start);
    }
    pp::Launch launch_of(pid_t pid, unsigned parts) override {
      if (pid == late && hidden > 0) {
        --hidden;
        return {};
      }
      return fake->launch_of(pid, parts);
    }
  };
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  for (int hidden : {0, 1, 2, 3}) {
    auto table = std::make_shared<LateCommandLine>();
    table->fake->add({100, 1, "/nonexistent/launcher", "", 1});
    auto observer = observer_blocking_a_game(table);
    table->late = 101;
    table->hidden = hidden;
    table->fake->add({101, 7, loader, "", 100});
    table->fake->set_launch(101, {{loader, "/nonexistent/blocked-game"}, "", ""});
    std::size_t ended = observer->poll_once();
    for (int i = 0; i < 3 && ended == 0; ++i) ended += observer->follow_up_once();
    ended += observer->poll_once();
    EXPECT_EQ(ended, 1u) << hidden << " reads without the command line";
    EXPECT_EQ(table->fake->ended(), std::vector<pid_t>{101}) << hidden;
  }
}

// Between polls the observer reads a creation probe; a fake probe and a fake clock drive it here.
struct CreationProbe : ::testing::Test {
  std::shared_ptr<vantrel_platform::processes::FakeProcessTable> table =
      std::make_shared<vantrel_platform::processes::FakeProcessTable>();
  std::shared_ptr<vantrel_platform::processes::FakeCreationProbe> probe =
      std::make_shared<vantrel_platform::processes::FakeCreationProbe>();
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1h;
  std::shared_ptr<BlockerState> state;
  std::shared_ptr<LaunchObserver> observer;
  void SetUp() override {
    table->add({100, 1, "/nonexistent/launcher", "", 1});
    BlockerConfig c;
    c.self_pid = 1;
    c.table = table;
    c.applications = [] { return std::vector<DesktopApp>{}; };
    c.judge = std::make_shared<app_fingerprint::ExecutableFingerprints>(never_system);
    c.now = [this] { return t; };
    c.creation_probe = probe;
    c.probe_period = 10ms;
    state = std::make_shared<BlockerState>(std::move(c));
    state->set_patterns({"blocked-game"});
    observer = std::make_shared<LaunchObserver>(state);
    observer->begin();
    t += kLaunchPoll;
    observer->wake();  // the first poll learns what already runs
    ASSERT_TRUE(observer->probing());
  }
  // A process started somewhere: in the table, and its pid the probe's mark.
  void launch(pid_t pid, std::uint64_t start, const std::string& exe) {
    table->add({pid, start, exe, "", 100});
    probe->allocated(pid);
  }
  // Runs the observer up to `until` as its timer would.
  std::size_t run_until(std::chrono::steady_clock::time_point until) {
    std::size_t ended = 0;
    while (observer->next_wake() <= until) {
      t = observer->next_wake();
      ended += observer->wake();
    }
    t = until;
    return ended;
  }
};

TEST_F(CreationProbe, ALaunchBetweenPollsIsEndedAtTheNextProbeNotTheNextPoll) {
  const auto poll = t + kLaunchPoll;
  t += 3ms;
  launch(101, 7, "/nonexistent/blocked-game");
  EXPECT_EQ(observer->next_wake(), poll - kLaunchPoll + 10ms);
  EXPECT_EQ(run_until(poll - kLaunchPoll + 10ms), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{101});
  // A fork caught before its exec by a probe's scan is followed up and ended once it has exec'd.
  t += 2ms;
  launch(102, 8, "/nonexistent/launcher");
  EXPECT_EQ(run_until(poll - kLaunchPoll + 20ms), 0u);
  EXPECT_TRUE(observer->awaiting_exec());
  table->add({102, 8, "/nonexistent/blocked-game", "", 100});  // an exec moves no mark
  EXPECT_EQ(run_until(poll - kLaunchPoll + 25ms), 1u);
  EXPECT_EQ(table->ended(), (std::vector<pid_t>{101, 102}));
  auto stats = observer->stats();
  EXPECT_EQ(stats.polls, 1u);
  EXPECT_EQ(stats.probe_scans, 2u);
  EXPECT_EQ(stats.probe_table_reads, 0u);  // each looked only at the pid given out since
  EXPECT_EQ(stats.ended_by_probe, 1u);     // the other by its follow-up
}

TEST_F(CreationProbe, UpToThirtyTwoNewPidsAreLookedAtOneByOnePastThatOrAWrapTheTableIsRead) {
  struct Case {
    pid_t pid;  // the blocked launch, the last pid given out
    bool whole_table;
  } cases[] = {
      {101, false},  // one pid since the last mark
      {133, false},  // 32 (the others went to threads or are gone)
      {166, true},   // 33
      {50, true},    // given out again from the bottom
  };
  for (const auto& c : cases) {
    const int listings = table->listings(), targeted = table->targeted();
    launch(c.pid, 7, "/nonexistent/blocked-game");
    EXPECT_EQ(run_until(observer->next_wake()), 1u) << c.pid;
    EXPECT_FALSE(table->running(c.pid)) << c.pid;
    EXPECT_EQ(table->listings() - listings, c.whole_table ? 1 : 0) << c.pid;
    EXPECT_EQ(table->targeted() - targeted, c.whole_table ? 0 : 1) << c.pid;
  }
  EXPECT_EQ(observer->stats().polls, 1u);
}

TEST_F(CreationProbe, NoMoveNoScanAndTheProbeDoesNotReplaceThePoll) {
  const int listings = table->listings();
  const auto poll = t + kLaunchPoll;
  // A process the probe does not tell of (another pid namespace's mark): only the poll finds it.
  table->add({101, 7, "/nonexistent/blocked-game", "", 100});
  EXPECT_EQ(run_until(poll - 1us), 0u);
  EXPECT_EQ(table->listings(), listings);  // nine probes, no scan
  EXPECT_EQ(table->targeted(), 0);
  EXPECT_EQ(observer->stats().probes, 9u);
  EXPECT_EQ(run_until(poll), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{101});
}

TEST_F(CreationProbe, AtMostOneScanAProbePeriodHoweverBusy) {
  const auto first = t + 10ms;
  launch(101, 7, "/nonexistent/editor");
  run_until(first);
  const int scans = table->targeted();
  launch(102, 8, "/nonexistent/blocked-game");
  probe->allocated(120);  // a machine forking all the time
  t = first + 10ms - 1us;
  EXPECT_EQ(observer->wake(), 0u);  // a wake before the period is up scans nothing
  EXPECT_EQ(table->targeted(), scans);
  t = first + 10ms;
  EXPECT_EQ(observer->wake(), 1u);
  EXPECT_EQ(table->targeted(), scans + 1);
  // More forks do not bring the next look forward.
  probe->allocated(121);
  EXPECT_EQ(observer->next_wake(), first + 20ms);
}

TEST_F(CreationProbe, AProbeThatCannotBeReadFallsBackToThePollsAndComesBack) {
  const auto poll = t + kLaunchPoll;
  probe->vanish();
  run_until(t + 10ms);
  EXPECT_FALSE(observer->probing());
  EXPECT_EQ(observer->next_wake(), poll);  // polls only, as without a probe
  const int listings = table->listings();
  launch(101, 7, "/nonexistent/blocked-game");
  EXPECT_EQ(run_until(poll - 1us), 0u);
  EXPECT_EQ(table->listings(), listings);
  EXPECT_EQ(table->targeted(), 0);
  EXPECT_EQ(run_until(poll), 1u);  // the poll ends it, and tries the probe again
  EXPECT_FALSE(observer->probing());
  probe->restore();
  run_until(poll + kLaunchPoll);
  EXPECT_TRUE(observer->probing());
  EXPECT_EQ(observer->next_wake(), poll + kLaunchPoll + 10ms);
}

TEST_F(CreationProbe, WhileNothingIsBlockedNothingIsReadUntilRulesCome) {
  state->set_patterns({});
  const int listings = table->listings();
  observer->wake();
  EXPECT_TRUE(observer->resting());
  EXPECT_EQ(observer->next_wake(), std::chrono::steady_clock::time_point::max());
  launch(101, 7, "/nonexistent/editor");
  const auto probes = observer->stats().probes, polls = observer->stats().polls;
  t += 10 * kLaunchPoll;
  observer->wake();
  EXPECT_EQ(observer->stats().probes, probes);
  EXPECT_EQ(observer->stats().polls, polls);
  EXPECT_EQ(table->listings(), listings);
  EXPECT_EQ(table->targeted(), 0);
  // Rules come: it reads the table (what runs is the sweep's) and probes again at once.
  state->set_patterns({"blocked-game"});
  observer->resume();
  EXPECT_FALSE(observer->resting());
  EXPECT_EQ(table->listings(), listings + 1);
  EXPECT_EQ(observer->next_wake(), t + 10ms);
  launch(102, 8, "/nonexistent/blocked-game");
  EXPECT_EQ(run_until(t + kLaunchPoll - 1us), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{102});
  EXPECT_TRUE(table->running(101)) << "what ran before the rules is the sweep's";
}

// A probe that covers the table: a poll whose mark has not moved reads nothing of the table, one
// whose mark moved a little looks at the pids given out; a known pid given out again is a new
// process, judged as such.
TEST_F(CreationProbe, WithACoveringProbeAPollReadsOnlyWhatIsNew) {
  probe->set_covers_table(true);
  const int listings = table->listings(), targeted = table->targeted();
  EXPECT_EQ(run_until(t + 10 * kLaunchPoll), 0u);
  EXPECT_EQ(observer->stats().polls, 11u);
  EXPECT_EQ(table->listings(), listings) << "no move, no read";
  EXPECT_EQ(table->targeted(), targeted);
  // A few pids given out: those alone are looked at.
  launch(120, 5, "/nonexistent/editor");
  EXPECT_EQ(run_until(t + kLaunchPoll), 0u);
  EXPECT_EQ(table->listings(), listings);
  EXPECT_EQ(table->targeted(), targeted + 1);
  // The pids wrapped, and the launcher's pid went (it exited) to a blocked program: a known pid
  // given out again is a new process.
  table->remove(100);
  launch(100, 9, "/nonexistent/blocked-game");
  EXPECT_EQ(run_until(t + kLaunchPoll), 1u);
  EXPECT_EQ(table->ended(), std::vector<pid_t>{100});
  EXPECT_TRUE(table->running(120));
}

// A table that reads nothing for want of descriptors here: the fault is logged at ERROR once, kept
// for the capability rows while it lasts, and the scans go on; a process that could not be read
// is judged once it can be, and the recovery is logged once.
TEST(ReadFaults, AScanThatCannotReadTheTableSaysSoOnceAndTriesAgain) {
  namespace logcap = vantrel_types::logging::testing;
  namespace pp = vantrel_platform::processes;
  struct OutOfDescriptors final : pp::ProcessTable {
    std::shared_ptr<pp::FakeProcessTable> fake = std::make_shared<pp::FakeProcessTable>();
    bool out = false;
    std::vector<ProcessInfo> list() override { return fake->list(); }
    std::vector<ProcessInfo> list_executables() override {
      return out ? std::vector<ProcessInfo>{} : fake->list_executables();
    }
    std::vector<pid_t> pids() override { return fake->pids(); }
    std::optional<ProcessInfo> describe(pid_t pid) override {
      return out ? std::nullopt : fake->describe(pid);
    }
    std::unique_ptr<pp::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
      return fake->open(pid, start);
    }
    std::optional<int> take_read_fault() override { return out ? std::optional(EMFILE) : std::nullopt; }
  };
  auto table = std::make_shared<OutOfDescriptors>();
  table->fake->add({100, 1, "/nonexistent/launcher", "", 1});
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "info");
  BlockerConfig c;
  c.self_pid = 1;
  c.table = table;
  c.applications = [] { return std::vector<DesktopApp>{}; };
  c.judge = std::make_shared<app_fingerprint::ExecutableFingerprints>(never_system);
  // A probe that covers the table: once the new pid was looked at, no scan would look again.
  auto probe = std::make_shared<vantrel_platform::processes::FakeCreationProbe>();
  probe->set_covers_table(true);
  c.creation_probe = probe;
  auto state = std::make_shared<BlockerState>(std::move(c));
  state->set_patterns({"blocked-game"});
  auto observer = std::make_shared<LaunchObserver>(state);
  observer->poll_once();
  EXPECT_FALSE(scan_fault());
  table->out = true;
  table->fake->add({101, 7, "/nonexistent/blocked-game", "", 100});
  probe->allocated(101);
  // Each look is followed by the state's account of it, as the observer's wake does.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(observer->poll_once(), 0u);
    state->scan_done();
  }
  ASSERT_TRUE(scan_fault());
  EXPECT_NE(scan_fault()->find("Too many open files"), std::string::npos) << *scan_fault();
  table->out = false;
  EXPECT_EQ(observer->poll_once(), 1u) << "the process that could not be read is judged once it can be";
  state->scan_done();
  EXPECT_FALSE(scan_fault());
  logcap::uninstall();
  int errors = 0, recovered = 0;
  for (const auto& j : lines.json()) {
    const std::string message = j["fields"]["message"];
    if (j["level"] == "ERROR" && message.find("cannot read the process table") != std::string::npos) ++errors;
    if (message == "vantrel_app_blocker: reads the process table again") ++recovered;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(recovered, 1);
}

TEST(CreationProbeAbsent, WithoutAProbeTheObserverOnlyPolls) {
  auto table = std::make_shared<vantrel_platform::processes::FakeProcessTable>();
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  BlockerConfig c;
  c.self_pid = 1;
  c.table = table;
  c.applications = [] { return std::vector<DesktopApp>{}; };
  c.now = [&t] { return t; };
  auto state = std::make_shared<BlockerState>(std::move(c));
  state->set_patterns({"blocked-game"});
  auto observer = std::make_shared<LaunchObserver>(state);
  observer->begin();
  EXPECT_EQ(observer->next_wake(), t + kLaunchPoll);
  t += kLaunchPoll;
  observer->wake();
  EXPECT_FALSE(observer->probing());
  EXPECT_EQ(observer->next_wake(), t + kLaunchPoll);
}

TEST_F(Fixture, APassEndsAChildThatIgnoresTerm) {
  auto exe = copy("stubborn");
  Child child(exe, true);
  wait_exec(child.pid, exe);
  std::this_thread::sleep_for(50ms);
  BlockerState state(config());
  state.set_patterns({"stubborn"});
  EXPECT_EQ(state.enforce_pass("AddBlock"), 1u);
  EXPECT_TRUE(child.ended_within(500ms));
}

TEST_F(Fixture, ARenamedCopyIsEndedByFingerprintAndRecordedAsADisguise) {
  auto original = copy("focus-thief");
  auto renamed = copy("calculator");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  auto state = std::make_shared<BlockerState>(config(never_system, {app}));
  state->refresh_applications();
  state->set_patterns({"org.example.FocusThief"});
  state->refresh_fingerprints("tick");

  Child child(renamed);
  wait_exec(child.pid, renamed);
  EXPECT_EQ(state->enforce_pass("Tick"), 1u);
  EXPECT_TRUE(child.ended_within(500ms));
  auto events = log->recent_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].disguise);
  EXPECT_EQ(events[0].disguise->pattern, "org.example.FocusThief");
  EXPECT_EQ(events[0].disguise->path, renamed.string());
  EXPECT_EQ(events[0].disguise->fingerprint, "elf-build-id");
  EXPECT_EQ(events[0].disguise->copy_of, original.string());
  // One application, one name: the copy is the application, by its name and identifier.
  EXPECT_EQ(events[0].target, "Focus Thief");
  EXPECT_EQ(events[0].bundle_id, std::optional<std::string>("org.example.FocusThief"));
  EXPECT_TRUE(notices.empty());
}

// A process described while it still ran its parent's program (caught between its fork and its
// exec) whose bytes were the copy's by the time they were judged: the lines name the copy and the
// application it is a copy of, not the parent's application.
TEST_F(Fixture, ALaunchCaughtBeforeItsExecIsNamedByWhatWasJudged) {
  namespace logcap = vantrel_types::logging::testing;
  auto original = copy("focus-thief");
  auto renamed = copy("calculator");
  auto parent = dir.path / "notes";
  fs::copy_file("/bin/true", parent);
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  DesktopApp notes{"org.example.Notes", "Notes", parent.string(), {}};
  BlockerState state(config(never_system, {app, notes}));
  state.refresh_applications();
  state.set_patterns({"org.example.FocusThief"});
  state.refresh_fingerprints("tick");
  Child child(renamed);
  wait_exec(child.pid, renamed);
  auto info = linux_process_table()->describe(child.pid);
  ASSERT_TRUE(info);
  info->exe = parent.string();  // as described a moment before its exec
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "debug");
  EXPECT_TRUE(state.check_launch(*info));
  logcap::uninstall();
  EXPECT_TRUE(child.ended_within(500ms));
  std::vector<std::string> got;
  for (const auto& j : lines.json()) got.push_back(j["fields"]["message"]);
  const std::string shown =
      "ended Focus Thief, a renamed copy of " + original.string() + ": a profile blocks it";
  EXPECT_NE(std::find(got.begin(), got.end(), shown), got.end()) << ::testing::PrintToString(got);
  for (const auto& line : got) EXPECT_EQ(line.find("Notes"), std::string::npos) << line;
  auto events = log->recent_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].disguise);
  EXPECT_EQ(events[0].disguise->path, renamed.string());
  EXPECT_EQ(events[0].target, "Focus Thief");
}

// The launch check and a sweep can both judge one new process before it is gone, and both end it:
// it was one launch, so it is one attempt in the block log and in the partner's report.
TEST_F(Fixture, ACopyEndedByTheLaunchCheckAndASweepAtOnceIsRecordedOnce) {
  auto original = copy("focus-thief");
  auto renamed = copy("calculator");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  auto c = config(never_system, {app});
  c.grace = 1s;  // the copy ignores TERM, so each path holds it alive while the other judges it
  auto state = std::make_shared<BlockerState>(std::move(c));
  state->refresh_applications();
  state->set_patterns({"org.example.FocusThief"});
  state->refresh_fingerprints("tick");
  struct Reports : vantrel_daemon_shared::disguise::DisguiseEventSink {
    std::atomic<int> count = 0;
    void report_disguise_event(vantrel_daemon_shared::disguise::DisguiseEvent) override { ++count; }
  };
  auto reports = std::make_shared<Reports>();
  log->attach_disguise_sink(reports);

  Child child(renamed, true);
  wait_exec(child.pid, renamed);
  std::this_thread::sleep_for(50ms);  // past the exec, its TERM handler set
  // As the launch observer sees it: with its start time.
  auto launched = state->config().table->describe(child.pid);
  ASSERT_TRUE(launched);
  std::thread launch_check([&] { state->check_launch(*launched); });
  state->enforce_pass("Tick");
  launch_check.join();
  EXPECT_TRUE(child.ended_within(2s));
  std::uint64_t attempts = 0;
  for (const auto& [day, rows] : log->day_stats())
    for (const auto& row : rows) attempts += row.count;
  EXPECT_EQ(attempts, 1u);
  EXPECT_EQ(reports->count, 1);
}

// Started through the dynamic loader, whose file the process's executable then is, a blocked
// program is judged as itself; so is a renamed copy of it without its build-id note.
TEST_F(Fixture, AProgramRunThroughTheLoaderIsJudgedAsItself) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no x86-64 loader here";
  auto original = copy("focus-thief");
  const auto stripped = dir.path / "notes";
  if (std::system(("objcopy --remove-section=.note.gnu.build-id '" + original.string() + "' '" +
                   stripped.string() + "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "objcopy is not available here";
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.FocusThief"});
  state.refresh_fingerprints("tick");
  auto table = linux_process_table();
  for (const auto& program : {original, stripped}) {
    Child child(loader, false, program.c_str());
    wait_exec(child.pid, fs::canonical(loader));
    auto info = table->describe(child.pid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(state.check_launch(*info)) << program;
    EXPECT_TRUE(child.ended_within(500ms)) << program;
  }
  // The stripped copy is a disguise, known by what it executes.
  auto events = log->recent_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].disguise);
  EXPECT_EQ(events[0].disguise->path, stripped.string());
  EXPECT_EQ(events[0].disguise->fingerprint, "elf-exec-segments");
  // The loader running another program is left alone.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl(loader.c_str(), loader.c_str(), "/bin/sleep", "5", nullptr);
    ::_exit(127);
  }
  wait_exec(other, fs::canonical(loader));
  auto info = table->describe(other);
  ASSERT_TRUE(info);
  EXPECT_FALSE(state.check_launch(*info));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A blocked script run by its interpreter (or through its "#!" line) is judged as itself, at launch
// and in a sweep; the same interpreter running another script is left alone.
TEST_F(Fixture, AScriptRunByItsInterpreterIsJudgedAsItself) {
  auto write_script = [&](const std::string& name) {
    auto path = dir.path / name;
    std::ofstream(path) << "while :; do sleep 1; done\n";
    return fs::canonical(path);
  };
  const auto script = write_script("focus.sh"), other = write_script("notes.sh");
  DesktopApp app{"org.example.Focus", "Focus", script.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.Focus"});
  const fs::path sh = fs::canonical("/bin/sh");
  auto table = linux_process_table();
  Child blocked(sh, false, script.c_str());
  Child spared(sh, false, other.c_str());
  wait_exec(blocked.pid, sh);
  wait_exec(spared.pid, sh);
  auto info = table->describe(blocked.pid);
  ASSERT_TRUE(info);
  EXPECT_TRUE(state.check_launch(*info));
  EXPECT_TRUE(blocked.ended_within(500ms));
  auto spared_info = table->describe(spared.pid);
  ASSERT_TRUE(spared_info);
  EXPECT_FALSE(state.check_launch(*spared_info));
  // A sweep finds a second one, though the shell it runs in was judged clean just before.
  Child again(sh, false, script.c_str());
  wait_exec(again.pid, sh);
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(again.ended_within(500ms));
  EXPECT_FALSE(spared.ended_within(0ms));
}

// A process started with `argv` (its standard input read from `input` when given); killed and
// reaped at the end.
struct Spawned {
  pid_t pid = -1;
  Spawned(const std::vector<std::string>& argv, const fs::path& input = {}) {
    pid = ::fork();
    if (pid == 0) {
      if (!input.empty()) {
        const int fd = ::open(input.c_str(), O_RDONLY);
        if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
        ::close(fd);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  bool ended_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  ~Spawned() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Until the process has `path` open (an interpreter opens its script a moment after its start).
bool wait_open(pid_t pid, const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link;
      if (fs::read_symlink(it->path(), link) == path) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A copy of the loader under a name and in a folder of the user's runs no blocked program: it is
// known by its file, and the program it runs by what it maps; the same copy running another program
// is left alone.
TEST_F(Fixture, ARenamedCopyOfTheLoaderRunsNoBlockedProgram) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists(loader)) GTEST_SKIP() << "no x86-64 loader here";
  auto original = copy("focus-thief");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.FocusThief"});
  state.refresh_fingerprints("tick");
  const auto runner = dir.path / "runner";
  fs::copy_file(loader, runner);
  auto table = linux_process_table();
  {
    Spawned game({runner.string(), original.string()});
    wait_exec(game.pid, runner);
    auto info = table->describe(game.pid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(state.check_launch(*info));
    EXPECT_TRUE(game.ended_within(500ms));
  }
  // Found by a sweep too, and judged by what it mapped when its arguments name another file.
  Spawned game({runner.string(), "--argv0", "innocent", original.string()});
  Spawned other({runner.string(), "/bin/sleep", "30"});
  wait_exec(game.pid, runner);
  wait_exec(other.pid, runner);
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(game.ended_within(500ms));
  EXPECT_FALSE(other.ended_within(0ms));
}

// A renamed copy of a shell runs no blocked script, whether the script is its argument, its standard
// input or sourced; the same shell reading another script is left alone.
TEST_F(Fixture, ARenamedShellRunsNoBlockedScriptHoweverItReadsIt) {
  if (!fs::exists("/usr/bin/dash")) GTEST_SKIP() << "no dash here";
  auto write_script = [&](const std::string& name) {
    auto path = dir.path / name;
    std::ofstream(path) << "while :; do sleep 1; done\n";
    return fs::canonical(path);
  };
  const auto script = write_script("focus.sh"), other = write_script("notes.sh");
  DesktopApp app{"org.example.Focus", "Focus", script.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.Focus"});
  const auto shell = dir.path / "notes-app";
  fs::copy_file("/usr/bin/dash", shell);
  auto table = linux_process_table();
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    fs::path input;
  } cases[] = {
      {"its argument", {shell.string(), script.string()}, {}},
      {"its standard input", {shell.string()}, script},
      {"sourced", {shell.string(), "-c", ". " + script.string()}, {}},
      {"the system's shell, standard input", {"/bin/sh", "-s"}, script},
  };
  for (const auto& c : cases) {
    Spawned blocked(c.argv, c.input);
    // A script handed as standard input is open from before the exec: the shell must run first.
    wait_exec(blocked.pid, fs::canonical(c.argv[0]));
    ASSERT_TRUE(wait_open(blocked.pid, script)) << c.what;
    auto info = table->describe(blocked.pid);
    ASSERT_TRUE(info) << c.what;
    EXPECT_TRUE(state.check_launch(*info)) << c.what;
    EXPECT_TRUE(blocked.ended_within(500ms)) << c.what;
  }
  Spawned spared({shell.string()}, other);
  Spawned sourced({shell.string(), "-c", ". " + other.string()});
  wait_exec(spared.pid, fs::canonical(shell));
  ASSERT_TRUE(wait_open(spared.pid, other));
  ASSERT_TRUE(wait_open(sourced.pid, other));
  Spawned blocked({shell.string()}, script);
  wait_exec(blocked.pid, fs::canonical(shell));
  ASSERT_TRUE(wait_open(blocked.pid, script));
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(blocked.ended_within(500ms));
  EXPECT_FALSE(spared.ended_within(0ms));
  EXPECT_FALSE(sourced.ended_within(0ms));
}

// A blocked script is known by its text, as a program by its fingerprints: a copy of it under
// another name and folder, a hard link to it, and the copy read from standard input are ended,
// through the system's shell, the loader running that shell, and a static program of the user's
// named like a shell. A changed text is another script, and runs.
TEST_F(Fixture, ACopyOrLinkOfABlockedScriptIsEndedHoweverItIsRead) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  if (!fs::exists("/usr/bin/dash") || !fs::exists(loader)) GTEST_SKIP() << "needs dash and the x86-64 loader";
  const auto script = dir.path / "focus.sh";
  std::ofstream(script) << "while :; do sleep 1; done  # focus\n";
  DesktopApp app{"org.example.Focus", "Focus", fs::canonical(script).string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.Focus"});
  state.refresh_fingerprints("tick");
  fs::create_directories(dir.path / "x");
  const auto copied = dir.path / "x" / "notes", linked = dir.path / "x" / "todo";
  fs::copy_file(script, copied);
  fs::create_hard_link(script, linked);
  const auto changed = dir.path / "x" / "changed";
  std::ofstream(changed) << "while :; do sleep 1; done  # focuz\n";
  const auto own_sh = dir.path / "x" / "sh";
  fs::copy_file(vantrel_daemon_executor::testing::test_program("vantrel_test_static_reader"), own_sh);
  auto table = linux_process_table();
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    fs::path input, reads;
  };
  const std::vector<Case> cases{
      {"a copy, its argument", {"/usr/bin/dash", copied.string()}, {}, copied},
      {"a hard link, its argument", {"/usr/bin/dash", linked.string()}, {}, linked},
      {"a copy, its standard input", {"/usr/bin/dash"}, copied, copied},
      {"a copy, sourced", {"/usr/bin/dash", "-c", ". " + copied.string()}, {}, copied},
      {"the loader running the shell", {loader.string(), "/usr/bin/dash", copied.string()}, {}, copied},
      {"the loader running the shell, standard input", {loader.string(), "/usr/bin/dash"}, copied, copied},
      {"a static program named sh", {own_sh.string(), copied.string()}, {}, copied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spawned blocked(c.argv, c.input);
    wait_exec(blocked.pid, fs::canonical(c.argv[0]));
    ASSERT_TRUE(wait_open(blocked.pid, c.reads));
    auto info = table->describe(blocked.pid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(state.check_launch(*info));
    EXPECT_TRUE(blocked.ended_within(500ms));
  }
  // Another text, through the same ways, runs on; a sweep finds a copy started meanwhile.
  Spawned spared({"/usr/bin/dash", changed.string()});
  Spawned spared_loader({loader.string(), "/usr/bin/dash"}, changed);
  Spawned blocked({loader.string(), "/usr/bin/dash"}, copied);
  for (const Spawned* p : {&spared, &spared_loader, &blocked}) {
    wait_exec(p->pid, fs::canonical(p == &spared ? "/usr/bin/dash" : loader));
    ASSERT_TRUE(wait_open(p->pid, p == &blocked ? copied : changed));
  }
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(blocked.ended_within(500ms));
  EXPECT_FALSE(spared.ended_within(0ms));
  EXPECT_FALSE(spared_loader.ended_within(0ms));
  // Each copy is a disguise, known by the script's text.
  for (const auto& e : log->recent_events()) {
    ASSERT_TRUE(e.disguise);
    EXPECT_EQ(e.disguise->fingerprint, "content-sha256");
  }
}

// A shell reading an installed application's script through a name removed since is judged as
// that application by the file its descriptor reaches, among many other files it holds, each
// judged once; the same shell reading another file so is spared.
TEST_F(Fixture, AScriptHeldOpenUnderARemovedNameIsJudgedAsTheApplicationItIs) {
  if (!fs::exists("/usr/bin/dash")) GTEST_SKIP() << "needs dash";
  const auto script = dir.path / "focus.sh";
  std::ofstream(script) << "while :; do sleep 1; done  # focus\n";
  const auto other = dir.path / "other.sh";
  std::ofstream(other) << "while :; do sleep 1; done  # other\n";
  const std::string exec = fs::canonical(script).string();
  std::vector<DesktopApp> apps{{"org.example.Focus", "Focus", exec, {}}};
  for (int i = 0; i < 20; ++i)
    apps.push_back({"org.example.Other" + std::to_string(i), "Other", "/bin/sh", {}});
  BlockerState state(config(never_system, apps));
  state.refresh_applications();
  state.set_patterns({"org.example.Focus"});
  auto table = linux_process_table();
  for (const bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "the application's script" : "another script");
    const auto link = dir.path / (blocked ? "notes" : "todo");
    fs::create_hard_link(blocked ? script : other, link);
    // Many more files open beside it, each under the same removed name.
    const auto held = dir.path / "held";
    std::ofstream(held) << "held\n";
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(::open(held.c_str(), O_RDONLY));
    fs::remove(held);
    Spawned shell({"/usr/bin/dash"}, link);
    for (int fd : fds) ::close(fd);
    wait_exec(shell.pid, fs::canonical("/usr/bin/dash"));
    ASSERT_TRUE(wait_open(shell.pid, link));
    fs::remove(link);
    auto info = table->describe(shell.pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(state.check_launch(*info), blocked);
    EXPECT_EQ(shell.ended_within(blocked ? 500ms : 0ms), blocked);
  }
}

TEST_F(Fixture, ACopyDeletedAfterItStartedIsStillEndedByFingerprint) {
  auto original = copy("focus-thief");
  auto renamed = copy("vanishing");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.FocusThief"});
  state.refresh_fingerprints("tick");
  Child child(renamed);
  wait_exec(child.pid, renamed);
  fs::remove(renamed);
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(child.ended_within(500ms));
}

// A sweep judges each file once, by path; a path whose file was replaced since a process started
// names two files, so the older process's verdict is not the newer one's.
TEST_F(Fixture, APathJudgedCleanInAPassIsJudgedAgainWhenItNowNamesABlockedCopy) {
  auto original = copy("focus-thief");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  BlockerState state(config(never_system, {app}));
  state.refresh_applications();
  state.set_patterns({"org.example.FocusThief"});
  state.refresh_fingerprints("tick");
  const auto tool = dir.path / "tool";
  fs::copy_file("/bin/sleep", tool);
  Child innocent(fs::canonical(tool), false, "30");
  wait_exec(innocent.pid, fs::canonical(tool));
  fs::rename(copy("tool.new"), tool);
  Child blocked(fs::canonical(tool), false, nullptr);
  wait_exec(blocked.pid, fs::canonical(tool));
  ASSERT_LT(innocent.pid, blocked.pid) << "the innocent process must be listed first";
  EXPECT_EQ(state.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(blocked.ended_within(500ms));
  EXPECT_FALSE(innocent.ended_within(0ms));
}

TEST_F(Fixture, SystemCodeAndOtherProgramsAreSpared) {
  auto original = copy("focus-thief");
  auto renamed = copy("system-tool");
  DesktopApp app{"org.example.FocusThief", "Focus Thief", original.string(), {}};
  // A system program named like the application, with another fingerprint: not matched at all.
  const auto system_sleep_exe = fs::canonical("/bin/sleep");
  DesktopApp lookalike{"org.example.Lookalike", "Focus Thief Lookalike", system_sleep_exe.string(), {}};
  // The copy counts as the system's own code: the fingerprint alone does not end it.
  auto state = std::make_shared<BlockerState>(config(always_system, {app, lookalike}));
  state->refresh_applications();
  state->set_patterns({"org.example.FocusThief"});
  state->refresh_fingerprints("tick");
  Child spared(renamed);
  wait_exec(spared.pid, renamed);
  Child system_sleep(system_sleep_exe, false, "30");
  wait_exec(system_sleep.pid, system_sleep_exe);
  EXPECT_EQ(state->enforce_pass("Tick"), 0u);
  EXPECT_FALSE(spared.ended_within(300ms));
  EXPECT_FALSE(system_sleep.ended_within(10ms));
  EXPECT_TRUE(log->recent_events().empty());
  // With the system-code test off, the same copy is ended: it was the test that spared it.
  BlockerState strict(config(never_system, {app}));
  strict.refresh_applications();
  strict.set_patterns({"org.example.FocusThief"});
  strict.refresh_fingerprints("tick");
  EXPECT_EQ(strict.enforce_pass("Tick"), 1u);
  EXPECT_TRUE(spared.ended_within(500ms));
  EXPECT_FALSE(system_sleep.ended_within(10ms));
}

TEST_F(Fixture, TheDaemonNeverEndsItself) {
  // This test process is the "daemon"; a pattern naming its own executable must not end it.
  auto self = fs::read_symlink("/proc/self/exe");
  BlockerState state(config());
  state.set_patterns({self.filename().string()});
  EXPECT_EQ(state.enforce_pass("AddBlock"), 0u);
  vantrel_platform::processes::ProcessInfo me{::getpid(), 0, self.string()};
  EXPECT_FALSE(state.check_launch(me));
}

TEST_F(Fixture, TheBlockerGivenTheMainLoopRunsItsLaunchObserver) {
  auto exe = copy("started-later");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    auto c = config();
    c.main_loop = io.get_executor();
    c.tick = 60s;  // no periodic sweep: only the observer can end the child
    auto blocker = AppBlocker::start(std::move(c));
    ASSERT_TRUE(blocker);
    (*blocker)->replace_bundle_ids({"started-later"});
    // The observer is started by a post ahead of this one; its first poll then learns what runs.
    std::promise<void> started;
    asio::post(io, [&] { started.set_value(); });
    started.get_future().wait();
    std::this_thread::sleep_for(600ms);
    Child child(exe);
    EXPECT_TRUE(child.ended_within(3s));
  }
  work.reset();
  loop.join();  // the observer runs on a thread of its own: nothing of it is left on the loop
}

// The daemon's blocker reads this machine's creation probe between the polls of its observer, and
// reads nothing once the set is cleared; each blocker, resting or not, stops its observer when it
// goes, and the daemon's loop (a pool of threads) is left with nothing of it.
TEST_F(Fixture, TheBlockersObserverProbesForNewProcessesBetweenPollsAndRestsWhenCleared) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (int round = 0; round < 3; ++round) {
    auto c = config();
    c.main_loop = io.get_executor();
    auto blocker = AppBlocker::start(std::move(c));
    ASSERT_TRUE(blocker);
    (*blocker)->replace_bundle_ids({"no-such-program"});  // a set in force: without one it only polls
    auto observer = (*blocker)->observer();
    ASSERT_TRUE(observer);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((observer->stats().probes < 3 || observer->stats().polls < 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(observer->stats().probes, 3u);
    EXPECT_GE(observer->stats().polls, 1u);
    if (round == 1) continue;  // gone while it probes
    (*blocker)->replace_bundle_ids({});
    // The clear reaches the observer by its next wake at the latest.
    std::this_thread::sleep_for(300ms);
    const auto resting = observer->stats();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(observer->stats().probes, resting.probes) << "a cleared set reads nothing";
    EXPECT_EQ(observer->stats().polls, resting.polls);
    if (round == 2) {
      // Rules come again: it reads again.
      (*blocker)->replace_bundle_ids({"no-such-program"});
      deadline = std::chrono::steady_clock::now() + 10s;
      while (observer->stats().probes < resting.probes + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      EXPECT_GE(observer->stats().probes, resting.probes + 3);
    }
  }
  work.reset();
  for (auto& t : pool) t.join();
}

// The daemon's own blocker, over this machine's whole process table, ends a program named by the set
// it is handed and keeps its fingerprints in the daemon's data folder.
TEST_F(Fixture, TheDaemonsBlockerEndsANamedProgramOnThisMachine) {
  const fs::path instance = dir.path / "instance";
  ::setenv("VANTREL_DAEMON_INSTANCE_DIR", instance.c_str(), 1);
  const std::string name = "blocked-" + std::to_string(::getpid());
  auto exe = copy(name);
  Child child(exe);
  wait_exec(child.pid, exe);
  EXPECT_EQ(fingerprint_store_path(), instance / "data" / "app_fingerprints.json");
  auto blocker =
      AppBlocker::start({}, vantrel_daemon_backend::block_log::BlockLogSink::over(log), std::nullopt);
  ::unsetenv("VANTREL_DAEMON_INSTANCE_DIR");
  ASSERT_TRUE(blocker);
  (*blocker)->replace_bundle_ids({name});
  EXPECT_TRUE(child.ended_within(5000ms));
}

TEST_F(Fixture, EveryNewSetGoesToTheExecGateSorted) {
  vantrel_platform::exec_gate::FakeGateServer gate(dir.path / "gate.sock");
  exec_gate_push::GatePush::Options o;
  o.socket_path = gate.path();
  o.resolver = [](const std::vector<std::string>&) { return std::vector<exec_gate_push::BundleRoot>{}; };
  auto c = config();
  c.gate = exec_gate_push::GatePush::create(o);
  auto blocker = AppBlocker::start(std::move(c));
  ASSERT_TRUE(blocker);
  (*blocker)->replace_bundle_ids({"games", "chat"});
  ASSERT_TRUE(gate.wait_for_lists(1));
  (*blocker)->replace_bundle_ids({});
  ASSERT_TRUE(gate.wait_for_lists(2));
  auto lists = gate.lists();
  EXPECT_EQ(std::vector<std::string>(lists[0].patterns().begin(), lists[0].patterns().end()),
            (std::vector<std::string>{"chat", "games"}));
  EXPECT_EQ(lists[1].patterns_size(), 0);
}

TEST_F(Fixture, BlockerThreadSweepsWhenThePatternsChange) {
  auto exe = copy("late-night");
  Child child(exe);
  wait_exec(child.pid, exe);
  auto blocker = AppBlocker::start(config());
  ASSERT_TRUE(blocker);
  (*blocker)->replace_bundle_ids({"late-night"});
  EXPECT_TRUE(child.ended_within(2s));
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_blocker
