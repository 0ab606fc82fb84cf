#include "platform/processes/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/processes/fake_processes.h"

namespace vantrel_platform::processes {
namespace {

std::string sleeper_path() {
  return std::string(std::getenv("VANTREL_BIN_DIR")) + "/vantrel_test_sleeper";
}

pid_t spawn(const std::string& exe, bool ignore_term) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_term) {
      ::execl(exe.c_str(), exe.c_str(), "--ignore-term", nullptr);
    } else {
      ::execl(exe.c_str(), exe.c_str(), nullptr);
    }
    ::_exit(127);
  }
  return pid;
}

// Waits until the child runs `exe` (after exec) and returns its facts.
ProcessInfo wait_exec(ProcessTable& t, pid_t pid, const std::string& exe) {
  for (int i = 0; i < 500; ++i) {
    if (auto info = t.describe(pid); info && info->exe == exe) return *info;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "child never ran " << exe;
  return {};
}

TEST(ParseStat, StartTimeAfterOddCommandNames) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 98765 20 21\n";
  EXPECT_EQ(parse_stat_start_time("42 (sleep)" + tail), 98765u);
  EXPECT_EQ(parse_stat_start_time("42 (a b) (c))" + tail), 98765u);
  EXPECT_EQ(parse_stat_start_time("42 (x) S 1 2"), std::nullopt);
  EXPECT_EQ(parse_stat_start_time("no paren"), std::nullopt);
  EXPECT_EQ(parse_stat_start_time("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 9x"), std::nullopt);
  // The parent is field 4, also after a command name that holds ") S 7 ".
  EXPECT_EQ(parse_stat_parent("42 (sleep)" + tail), 1);
  EXPECT_EQ(parse_stat_parent("42 (a) S 7 (b)) S 31 2 3"), 31);
  EXPECT_EQ(parse_stat_parent("42 (x) S"), std::nullopt);
  EXPECT_EQ(parse_stat_parent("42 (x) S -5 2"), std::nullopt);
}

TEST(ParseLoadavg, TheLastAllocatedPidOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> pid;
  } cases[] = {
      {"0.10 0.20 0.30 2/345 6789\n", 6789},
      {"12.01 5.10 8.23 13/316 4194303", 4194303},
      {"0.00 0.00 0.00 1/1 1\n", 1},
      {"", std::nullopt},
      {"0.10 0.20 0.30 2/345\n", std::nullopt},         // cut short
      {"0.10 0.20 0.30 2/345 6789 1\n", std::nullopt},  // a field too many
      {"0.10 0.20 0.30 2-345 6789\n", std::nullopt},    // not the running/total field
      {"0.10 0.20 0.30 2/345 67x9\n", std::nullopt},
      {"0.10 0.20 0.30 2/345 -1\n", std::nullopt},
      {"0.10 0.20 0.30 2/345 99999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loadavg_last_pid(c.text), c.pid) << c.text;
}

TEST(LinuxProcesses, TheCreationProbeMovesWhenAProcessIsForked) {
  auto probe = linux_creation_probe();
  auto before = probe->read();
  ASSERT_TRUE(before);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  auto after = probe->read();  // the same descriptor, read again
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  // Where the file cannot be read there is no mark, and no error.
  EXPECT_FALSE(linux_creation_probe("/nonexistent/loadavg")->read());
}

TEST(LinuxProcesses, BetweenTwoMarksAreTheNewProcessesNotTheNewThreads) {
  auto t = linux_process_table();
  auto probe = linux_creation_probe();
  auto before = probe->read();
  ASSERT_TRUE(before);
  std::promise<pid_t> tid;
  std::promise<void> done;
  std::thread thread([&] {
    tid.set_value(::gettid());
    done.get_future().wait();
  });
  const pid_t thread_id = tid.get_future().get();
  pid_t child = spawn(sleeper_path(), false);
  auto after = probe->read();
  ASSERT_TRUE(after);
  auto between = t->processes_between(static_cast<pid_t>(*before), static_cast<pid_t>(*after));
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_NE(std::find(between.begin(), between.end(), child), between.end());
  EXPECT_EQ(std::find(between.begin(), between.end(), thread_id), between.end());
  EXPECT_EQ(std::find(between.begin(), between.end(), ::getpid()), between.end());  // outside the span
  done.set_value();
  thread.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(LinuxProcesses, TableListsAChildWithItsExecutable) {
  auto t = linux_process_table();
  pid_t pid = spawn(sleeper_path(), false);
  auto info = wait_exec(*t, pid, sleeper_path());
  EXPECT_EQ(info.parent, ::getpid());
  bool listed = false;
  for (auto& p : t->list())
    listed |= (p.pid == pid && p.exe == sleeper_path() && p.start_time == info.start_time);
  EXPECT_TRUE(listed);
  bool with_exe = false;
  for (auto& p : t->list_executables())
    with_exe |= (p.pid == pid && p.exe == sleeper_path() && p.start_time == 0);
  EXPECT_TRUE(with_exe);
  // Its executable by one read of the link; none once it is gone.
  EXPECT_EQ(t->executable_of(pid), std::optional<std::string>(sleeper_path()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(t->executable_of(pid), std::nullopt);
}

// A child's arguments, working folder and memory map, as the blocker reads them of a loader.
TEST(LinuxProcesses, TheLaunchOfAChild) {
  auto t = linux_process_table();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir("/tmp") != 0) ::_exit(126);
    ::execl(sleeper_path().c_str(), "renamed argv0", "second argument", "", nullptr);
    ::_exit(127);
  }
  wait_exec(*t, pid, sleeper_path());
  // The new program shows in exe before the kernel has set up its argument area: until then the
  // arguments read as none.
  Launch launch;
  for (int i = 0; i < 500 && launch.argv.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    launch = t->launch_of(pid, kWorkingFolder | kMemoryMap);
  }
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"renamed argv0", "second argument", ""}));
  EXPECT_EQ(launch.cwd, "/tmp");
  EXPECT_NE(launch.maps.find(sleeper_path()), std::string::npos);
  auto args_only = t->launch_of(pid, 0);
  EXPECT_EQ(args_only.argv, launch.argv);
  EXPECT_TRUE(args_only.maps.empty() && args_only.cwd.empty());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto gone = t->launch_of(pid, kWorkingFolder | kMemoryMap);
  EXPECT_TRUE(gone.argv.empty() && gone.cwd.empty() && gone.maps.empty());
}

// The table keeps what it reads a command line through: a process's exec (the same pid, the same
// shell or another program) shows its new arguments, as the sweep needs to see a shell exec a script.
TEST(LinuxProcesses, ALaunchReadAgainShowsTheArgumentsOfAnExec) {
  auto t = linux_process_table();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(gate[0], 0);
    ::close(gate[1]);
    ::execl("/bin/sh", "sh", "-c", "read line; exec \"$0\" after-exec", sleeper_path().c_str(), nullptr);
    ::_exit(127);
  }
  ::close(gate[0]);
  // Until the fork has become the shell (before its exec it shows this test's own arguments).
  std::vector<std::string> before;
  for (int i = 0; i < 1000 && (before.empty() || before[0] != "sh"); ++i) {
    before = t->launch_of(pid, 0).argv;
    if (before.empty() || before[0] != "sh") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0], "sh");
  ASSERT_EQ(::write(gate[1], "go\n", 3), 3);
  // The kernel shows the new executable a moment before the new arguments.
  const std::vector<std::string> after{sleeper_path(), "after-exec"};
  std::vector<std::string> seen;
  for (int i = 0; i < 1000 && seen != after; ++i) {
    seen = t->launch_of(pid, 0).argv;
    if (seen != after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen, after);
  ::close(gate[1]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(LinuxProcesses, EndsAChildThatQuitsOnTerm) {
  auto t = linux_process_table();
  pid_t pid = spawn(sleeper_path(), false);
  auto info = wait_exec(*t, pid, sleeper_path());
  auto h = t->open(pid, info.start_time);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->exited());
  EXPECT_EQ(h->end(kTermGrace), EndResult::Gone);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(LinuxProcesses, EndsAChildThatIgnoresTermWithKillAfterTheGrace) {
  auto t = linux_process_table();
  pid_t pid = spawn(sleeper_path(), true);
  auto info = wait_exec(*t, pid, sleeper_path());
  // The signal disposition is set right after exec; give the child a moment to reach it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto h = t->open(pid, info.start_time);
  ASSERT_NE(h, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->end(kTermGrace), EndResult::Gone);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(LinuxProcesses, AHandleIsRefusedForAnotherStartTime) {
  auto t = linux_process_table();
  pid_t pid = spawn(sleeper_path(), false);
  auto info = wait_exec(*t, pid, sleeper_path());
  EXPECT_EQ(t->open(pid, info.start_time + 1), nullptr);
  EXPECT_EQ(t->open(0, 0), nullptr);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(t->open(pid, info.start_time), nullptr);
}

TEST(FakeProcesses, SurvivorIsReportedStillAlive) {
  FakeProcessTable t;
  t.add({10, 1, "/x"});
  t.add({11, 1, "/y"}, true);
  EXPECT_EQ(t.open(10, 2), nullptr);
  EXPECT_EQ(t.open(10, 1)->end(kTermGrace), EndResult::Gone);
  EXPECT_EQ(t.open(11, 1)->end(kTermGrace), EndResult::StillAlive);
  EXPECT_FALSE(t.running(10));
  EXPECT_TRUE(t.running(11));
}

}  // namespace
}  // namespace vantrel_platform::processes
