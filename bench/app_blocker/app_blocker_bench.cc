// The blocker's steady state on this machine: one enforcement pass over the whole process table with
// 100 patterns (none of which matches), beside `pgrep -f` over the same patterns; and launch-to-kill
// latency of the launch observer (median and worst of 50 launches, the poll interval being 100 ms),
// with the creation probe between polls as the daemon runs it and with the polls alone, for a blocked
// program started by itself, through the dynamic loader, as a renamed copy without its build-id note,
// and as a script run by the shell; and what the observer costs its loop's thread on an idle machine
// and on one forking all the time.
//
// The blocker sees the whole process table, as it does in the daemon, but ends only the bench's own
// children: the patterns and fingerprints it arms would otherwise end anybody's processes of the
// same name or build (another bench's, a test's sleeper).
//
// Each launch waits a random time within one poll interval first. Launched at once, every launch would
// start right after the poll that ended the one before and so wait out a whole interval: the figure
// would be the interval itself, not what a launch at an arbitrary moment sees.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "daemon/executor/app_blocker/blocker.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel_daemon_executor::app_blocker;
using namespace std::chrono_literals;

std::vector<std::string> patterns() {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) out.push_back("no-such-app-" + std::to_string(i));
  for (int i = 0; i < 50; ++i) out.push_back("org\\.example\\.Missing" + std::to_string(i) + ".*");
  return out;
}

// The machine's table, through which only this process's own children can be ended: open() of any
// other process answers none, as for a process that is gone.
class OwnChildrenOnly final : public vantrel_platform::processes::ProcessTable {
 public:
  explicit OwnChildrenOnly(std::shared_ptr<vantrel_platform::processes::ProcessTable> real)
      : real_(std::move(real)) {}
  std::vector<ProcessInfo> list() override { return real_->list(); }
  std::vector<ProcessInfo> list_executables() override { return real_->list_executables(); }
  std::vector<pid_t> pids() override { return real_->pids(); }
  std::vector<pid_t> processes_between(pid_t after, pid_t upto) override {
    return real_->processes_between(after, upto);
  }
  std::optional<ProcessInfo> describe(pid_t pid) override { return real_->describe(pid); }
  vantrel_platform::processes::Launch launch_of(pid_t pid, unsigned parts) override {
    return real_->launch_of(pid, parts);
  }
  std::unique_ptr<vantrel_platform::processes::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
    auto info = real_->describe(pid);
    if (!info || info->parent != ::getpid()) return nullptr;
    return real_->open(pid, start);
  }

 private:
  std::shared_ptr<vantrel_platform::processes::ProcessTable> real_;
};

std::shared_ptr<vantrel_platform::processes::ProcessTable> own_children_table() {
  return std::make_shared<OwnChildrenOnly>(vantrel_platform::processes::linux_process_table());
}

// The programs of the build tree this bench belongs to: $VANTREL_BIN_DIR, else bin/ at the root of
// the tree (the folder holding CMakeCache.txt) above this executable.
fs::path bin_dir() {
  if (const char* dir = std::getenv("VANTREL_BIN_DIR")) return dir;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = self.parent_path(); !ec && dir.has_relative_path(); dir = dir.parent_path())
    if (fs::exists(dir / "CMakeCache.txt", ec)) return dir / "bin";
  return "bin";
}

ProcessInfo linux_process_table_info(pid_t pid) {
  return vantrel_platform::processes::linux_process_table()->describe(pid).value_or(ProcessInfo{});
}

BlockerConfig config() {
  BlockerConfig c;
  c.self_pid = ::getpid();
  c.table = own_children_table();
  c.applications = [] { return std::vector<DesktopApp>{}; };
  c.judge = std::make_shared<vantrel_daemon_executor::app_fingerprint::ExecutableFingerprints>();
  return c;
}

void BM_EnforcePass100Patterns(benchmark::State& state) {
  BlockerState s(config());
  s.set_patterns(patterns());
  for (auto _ : state) benchmark::DoNotOptimize(s.enforce_pass("Bench"));
  state.counters["processes"] =
      static_cast<double>(vantrel_platform::processes::linux_process_table()->pids().size());
}
BENCHMARK(BM_EnforcePass100Patterns)->Unit(benchmark::kMillisecond);

// The same pass with the fingerprint axis armed (a blocked program's build is known), so every
// process the patterns do not name is also looked up by fingerprint.
struct OneApp final : vantrel_daemon_executor::app_fingerprint::Inventory {
  fs::path exe;
  std::vector<vantrel_daemon_executor::app_fingerprint::Candidate> candidates(const std::string& p) override {
    if (p != "bench-print") return {};
    return {{exe, std::nullopt}};
  }
  std::vector<fs::path> system_executables_of_len(std::uint64_t, const std::string&) override { return {}; }
};

void BM_EnforcePass100PatternsFingerprintsArmed(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-print-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  OneApp inv;
  inv.exe = dir / "bench-print";
  fs::copy_file(bin_dir() / "vantrel_test_sleeper", inv.exe, fs::copy_options::overwrite_existing);
  auto c = config();
  auto judge = c.judge;
  BlockerState s(std::move(c));
  auto list = patterns();
  list.back() = "bench-print";
  s.set_patterns(list);
  judge->axis().refresh(list, inv);
  if (!judge->axis().is_armed()) state.SkipWithError("the fingerprint axis is not armed");
  for (auto _ : state) benchmark::DoNotOptimize(s.enforce_pass("Bench"));
  fs::remove_all(dir);
}
BENCHMARK(BM_EnforcePass100PatternsFingerprintsArmed)->Unit(benchmark::kMillisecond);

// The share of the pass that reading the process table takes.
// The launch check of one process that the judge reads past its own file: a shell reading a script
// that is not blocked, from its standard input (its command line and open files are read each time;
// what its executable is comes from the remembered answer for that file).
void BM_LaunchCheckOfAShellReadingAScript(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "notes.sh";
  std::ofstream(script) << "while :; do sleep 1; done\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (int fd = ::open(script.c_str(), O_RDONLY); fd >= 0 && ::dup2(fd, 0) == 0)
      ::execl("/bin/sh", "sh", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(50ms);
  BlockerState s(config());
  s.set_patterns(patterns());
  auto info = linux_process_table_info(pid);
  for (auto _ : state) benchmark::DoNotOptimize(s.check_launch(info));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchCheckOfAShellReadingAScript)->Unit(benchmark::kMicrosecond);

// The descriptor limit as it is, when its hard limit lets a process hold `descriptors` files (and
// a few more); otherwise the bench is skipped with the reason.
std::optional<rlimit> descriptor_limit_for(benchmark::State& state, int descriptors) {
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < static_cast<rlim_t>(descriptors) + 200) {
    state.SkipWithError("the hard descriptor limit is below 19,200");
    return std::nullopt;
  }
  return was;
}

// The same check of a shell that holds 19,000 files besides its script, each a file of its own:
// every one is judged, and none is blocked. state.range(0): the installed applications (each file
// the shell holds is also compared with their executables).
void BM_LaunchCheckOfAShellHolding19000Files(benchmark::State& state) {
  constexpr int kDescriptors = 19000;
  const auto limit = descriptor_limit_for(state, kDescriptors);
  if (!limit) return;
  const rlimit was = *limit;
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-held-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "notes.sh";
  std::ofstream(script) << "while :; do sleep 1; done\n";
  int ready[2];
  if (::pipe(ready) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit raised = was;
    raised.rlim_cur = kDescriptors + 200;
    ::setrlimit(RLIMIT_NOFILE, &raised);
    for (int i = 0; i < kDescriptors; ++i)
      if (::memfd_create("held", 0) < 0) break;
    ::close(ready[0]);
    ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    if (int fd = ::open(script.c_str(), O_RDONLY); fd >= 0 && ::dup2(fd, 0) == 0)
      ::execl("/bin/sh", "sh", nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char c = 0;
  while (::read(ready[0], &c, 1) > 0) {
  }  // end of file once the shell's exec has closed its end
  ::close(ready[0]);
  std::this_thread::sleep_for(50ms);
  auto cfg = config();
  const auto installed = static_cast<int>(state.range(0));
  cfg.applications = [installed] {
    std::vector<DesktopApp> apps;
    for (int i = 0; i < installed; ++i)
      apps.push_back({"org.example.Installed" + std::to_string(i), "Installed", "/bin/sh", {}});
    return apps;
  };
  BlockerState s(std::move(cfg));
  s.refresh_applications();
  s.set_patterns(patterns());
  auto info = linux_process_table_info(pid);
  for (auto _ : state) benchmark::DoNotOptimize(s.check_launch(info));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchCheckOfAShellHolding19000Files)
    ->ArgName("installed_apps")
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond);

// The files a process with 19,000 descriptors has open, each a file of its own (the judge's look
// at an interpreter holding that many): goal at most 20 ms.
void BM_OpenFiles19000Descriptors(benchmark::State& state) {
  constexpr int kDescriptors = 19000;
  const auto limit = descriptor_limit_for(state, kDescriptors);
  if (!limit) return;
  const rlimit was = *limit;
  rlimit raised = was;
  raised.rlim_cur = kDescriptors + 200;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<int> held;
  for (int i = 0; i < kDescriptors; ++i) {
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    auto files = open_files("/proc/self/fd");
    if (!files) {
      state.SkipWithError(files.error().message.c_str());
      break;
    }
    listed = files->size();
  }
  // What the kernel alone takes to list that folder, without a look at any entry: the floor of any
  // reading through /proc.
  const auto t0 = std::chrono::steady_clock::now();
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) {
    }
    ::closedir(d);
  }
  state.counters["listing_alone_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);
  state.counters["descriptors"] = static_cast<double>(held.size());
  state.counters["files"] = static_cast<double>(listed);
}
BENCHMARK(BM_OpenFiles19000Descriptors)->Unit(benchmark::kMillisecond);

void BM_ProcessTableList(benchmark::State& state) {
  auto t = vantrel_platform::processes::linux_process_table();
  for (auto _ : state) benchmark::DoNotOptimize(t->list());
}
BENCHMARK(BM_ProcessTableList)->Unit(benchmark::kMillisecond);

void BM_PgrepF100Patterns(benchmark::State& state) {
  std::string joined;
  for (const auto& p : patterns()) joined += (joined.empty() ? "" : "|") + p;
  const std::string cmd = "pgrep -f '" + joined + "' >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_PgrepF100Patterns)->Unit(benchmark::kMillisecond);

// The machine's table, noting when the observer first looked at each process and how long each
// ending took, so the figure can be split into the wait for a poll and the kill.
class TimedTable final : public vantrel_platform::processes::ProcessTable {
 public:
  using Clock = std::chrono::steady_clock;
  std::vector<ProcessInfo> list() override { return real_->list(); }
  std::vector<ProcessInfo> list_executables() override { return real_->list_executables(); }
  std::vector<pid_t> pids() override { return real_->pids(); }
  std::vector<pid_t> processes_between(pid_t after, pid_t upto) override {
    return real_->processes_between(after, upto);
  }
  std::optional<ProcessInfo> describe(pid_t pid) override {
    {
      std::lock_guard lock(mutex_);
      seen_.try_emplace(pid, Clock::now());
    }
    return real_->describe(pid);
  }
  vantrel_platform::processes::Launch launch_of(pid_t pid, unsigned parts) override {
    return real_->launch_of(pid, parts);
  }
  std::unique_ptr<vantrel_platform::processes::ProcessHandle> open(pid_t pid, std::uint64_t start) override {
    auto h = real_->open(pid, start);
    if (!h) return h;
    return std::make_unique<TimedHandle>(std::move(h), this);
  }
  std::optional<Clock::time_point> seen(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(pid);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<double> kills_ms() {
    std::lock_guard lock(mutex_);
    return kills_ms_;
  }

 private:
  struct TimedHandle final : vantrel_platform::processes::ProcessHandle {
    TimedHandle(std::unique_ptr<ProcessHandle> h, TimedTable* t) : inner(std::move(h)), table(t) {}
    pid_t pid() const override { return inner->pid(); }
    bool exited() const override { return inner->exited(); }
    vantrel_platform::processes::EndResult end(std::chrono::milliseconds grace) override {
      auto t0 = Clock::now();
      auto r = inner->end(grace);
      std::lock_guard lock(table->mutex_);
      table->kills_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      return r;
    }
    std::unique_ptr<ProcessHandle> inner;
    TimedTable* table;
  };
  std::shared_ptr<ProcessTable> real_ = own_children_table();
  std::mutex mutex_;
  std::map<pid_t, Clock::time_point> seen_;
  std::vector<double> kills_ms_;
};

double load1() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// How a blocked program is started: by itself, through the dynamic loader, as a renamed copy without
// its build-id note (known by its executable segments), as a script run by the shell, through a copy
// of the loader under another name, or as a script a renamed copy of the shell reads from its
// standard input.
enum LaunchMode : int {
  kDirect = 0,
  kThroughLoader = 1,
  kStrippedCopy = 2,
  kScript = 3,
  kRenamedLoader = 4,
  kRenamedShellStdin = 5
};
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// state.range(0): the creation probe's period in ms (10 as the daemon runs it), 0 for the polls alone;
// state.range(1): the LaunchMode.
void BM_LaunchToKill(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path exe = dir / "bench-blocked";
  fs::copy_file(bin_dir() / "vantrel_test_sleeper", exe, fs::copy_options::overwrite_existing);
  const auto mode = static_cast<LaunchMode>(state.range(1));
  const fs::path stripped = dir / "bench-renamed", script = dir / "bench-blocked.sh";
  const fs::path runner = dir / "bench-runner", shell = dir / "bench-notes";
  if ((mode == kThroughLoader || mode == kRenamedLoader) && !fs::exists(kLoader)) {
    state.SkipWithError("no x86-64 loader here");
    return;
  }
  if (mode == kStrippedCopy && std::system(("objcopy --remove-section=.note.gnu.build-id '" + exe.string() +
                                            "' '" + stripped.string() + "'")
                                               .c_str()) != 0) {
    state.SkipWithError("objcopy is not available here");
    return;
  }
  if (mode == kScript || mode == kRenamedShellStdin) std::ofstream(script) << "while :; do sleep 1; done\n";
  if (mode == kRenamedLoader) fs::copy_file(kLoader, runner, fs::copy_options::overwrite_existing);
  if (mode == kRenamedShellStdin) fs::copy_file("/usr/bin/dash", shell, fs::copy_options::overwrite_existing);
  auto table = std::make_shared<TimedTable>();
  auto c = config();
  c.table = table;
  // The copy is known by fingerprint only: the application is an installed one, its prints learned.
  if (mode == kStrippedCopy)
    c.applications = [exe] {
      return std::vector<DesktopApp>{{"org.example.BenchBlocked", "Bench", exe.string(), {}}};
    };
  if (state.range(0)) {
    c.creation_probe = vantrel_platform::processes::linux_creation_probe();
    c.probe_period = std::chrono::milliseconds(state.range(0));
  }
  auto s = std::make_shared<BlockerState>(std::move(c));
  if (mode == kStrippedCopy) {
    s->refresh_applications();
    s->set_patterns({"org.example.BenchBlocked"});
    s->refresh_fingerprints("bench");
  } else {
    // A pattern with a dot is an expression over the whole path: the script is named by its path.
    const bool a_script = mode == kScript || mode == kRenamedShellStdin;
    s->set_patterns({a_script ? script.string() : "bench-blocked"});
  }
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto observer = std::make_shared<LaunchObserver>(s);
  observer->start(io.get_executor());
  std::thread loop([&] { io.run(); });
  std::this_thread::sleep_for(150ms);
  std::vector<double> ms, seen_ms, after_seen_ms;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> phase_us(0, static_cast<int>(kLaunchPoll.count()) * 1000 - 1);
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
      auto t0 = std::chrono::steady_clock::now();
      pid_t pid = ::fork();
      if (pid == 0) {
        switch (mode) {
          case kDirect:
            ::execl(exe.c_str(), exe.c_str(), nullptr);
            break;
          case kThroughLoader:
            ::execl(kLoader, kLoader, exe.c_str(), nullptr);
            break;
          case kStrippedCopy:
            ::execl(stripped.c_str(), stripped.c_str(), nullptr);
            break;
          case kScript:
            ::execl("/bin/sh", "sh", script.c_str(), nullptr);
            break;
          case kRenamedLoader:
            ::execl(runner.c_str(), runner.c_str(), exe.c_str(), nullptr);
            break;
          case kRenamedShellStdin:
            if (int fd = ::open(script.c_str(), O_RDONLY); fd >= 0 && ::dup2(fd, 0) == 0)
              ::execl(shell.c_str(), shell.c_str(), nullptr);
            break;
        }
        ::_exit(127);
      }
      ::waitpid(pid, nullptr, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (auto seen = table->seen(pid)) {
        seen_ms.push_back(std::chrono::duration<double, std::milli>(*seen - t0).count());
        after_seen_ms.push_back(ms.back() - seen_ms.back());
      }
    }
  }
  guard.reset();
  io.stop();
  loop.join();
  observer->stop();
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  // From the launch to the poll that first looked at it, and the ending itself (SIGTERM to gone).
  state.counters["median_seen_ms"] = median(seen_ms);
  state.counters["median_end_ms"] = median(table->kills_ms());
  state.counters["median_after_seen_ms"] = median(after_seen_ms);
  std::sort(after_seen_ms.begin(), after_seen_ms.end());
  state.counters["worst_after_seen_ms"] = after_seen_ms.empty() ? 0 : after_seen_ms.back();
  state.counters["probe_scans"] = static_cast<double>(observer->stats().probe_scans);
  state.counters["load1"] = load1();
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchToKill)
    ->ArgNames({"probe_ms", "mode"})
    ->Args({kCreationProbePeriod.count(), kDirect})
    ->Args({5, kDirect})
    ->Args({0, kDirect})
    ->Args({kCreationProbePeriod.count(), kThroughLoader})
    ->Args({kCreationProbePeriod.count(), kStrippedCopy})
    ->Args({kCreationProbePeriod.count(), kScript})
    ->Args({kCreationProbePeriod.count(), kRenamedLoader})
    ->Args({kCreationProbePeriod.count(), kRenamedShellStdin})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A process that forks and execs /bin/true over and over, `per_second` times a second (as fast as it
// can when 0), until it is killed.
pid_t start_forker(int per_second) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  const auto gap = per_second > 0 ? std::chrono::microseconds(1'000'000 / per_second) : 0us;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (per_second > 0) {
      next += gap;
      std::this_thread::sleep_until(next);
    }
  }
}

// What the observer costs the thread of its loop over 3 s, as a share of one core, with 100 patterns
// (none matching). state.range(0): the creation probe's period in ms, 0 for the polls alone; state.range(1):
// the machine's extra forks a second (-1 none, 0 as many as one core can make).
void BM_ObserverCpu(benchmark::State& state) {
  auto c = config();
  if (state.range(0)) {
    c.creation_probe = vantrel_platform::processes::linux_creation_probe();
    c.probe_period = std::chrono::milliseconds(state.range(0));
  }
  auto s = std::make_shared<BlockerState>(std::move(c));
  s->set_patterns(patterns());
  pid_t forker = state.range(1) >= 0 ? start_forker(static_cast<int>(state.range(1))) : -1;
  auto probe = vantrel_platform::processes::linux_creation_probe();
  const auto mark0 = probe->read().value_or(0);
  double cpu_s = 0;
  LaunchObserver::Stats stats;
  constexpr auto kRun = 3s;
  for (auto _ : state) {
    asio::io_context io;
    auto observer = std::make_shared<LaunchObserver>(s);
    std::thread loop([&] {
      ::pthread_setname_np(::pthread_self(), "observer");
      timespec a{}, b{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      observer->start(io.get_executor());
      io.run_for(kRun);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      cpu_s = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    });
    loop.join();
    observer->stop();
    stats = observer->stats();
  }
  const auto mark1 = probe->read().value_or(0);
  if (forker > 0) {
    ::kill(forker, SIGKILL);
    ::waitpid(forker, nullptr, 0);
  }
  const double secs = std::chrono::duration<double>(kRun).count();
  state.counters["cpu_pct"] = 100.0 * cpu_s / secs;
  state.counters["polls_per_s"] = static_cast<double>(stats.polls) / secs;
  state.counters["probes_per_s"] = static_cast<double>(stats.probes) / secs;
  state.counters["scans_per_s"] = static_cast<double>(stats.probe_scans) / secs;
  state.counters["table_reads_per_s"] = static_cast<double>(stats.probe_table_reads) / secs;
  // Pids the machine allocated a second (processes and threads), from the probe's own mark.
  state.counters["pids_per_s"] = mark1 >= mark0 ? static_cast<double>(mark1 - mark0) / secs : 0;
  state.counters["load1"] = load1();
}
BENCHMARK(BM_ObserverCpu)
    ->ArgNames({"probe_ms", "forks_per_s"})
    ->ArgsProduct({{kCreationProbePeriod.count(), 5, 0}, {-1, 200, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
