// The blocker's steady state on this machine: one enforcement pass over the whole process table with
// 100 patterns (none of which matches), beside `pgrep -f` over the same patterns; and launch-to-kill
// latency of the launch observer (median and worst of 50 launches, the poll interval being 100 ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

BlockerConfig config() {
  BlockerConfig c;
  c.self_pid = ::getpid();
  c.table = vantrel_platform::processes::linux_process_table();
  c.applications = [] { return std::vector<DesktopApp>{}; };
  c.judge = std::make_shared<vantrel_daemon_executor::app_fingerprint::FingerprintJudge>();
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
  std::vector<fs::path> candidates(const std::string& p) override {
    return p == "bench-print" ? std::vector<fs::path>{exe} : std::vector<fs::path>{};
  }
  std::vector<fs::path> others(const std::string&) override { return {}; }
};

void BM_EnforcePass100PatternsFingerprintsArmed(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-print-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  OneApp inv;
  inv.exe = dir / "bench-print";
  fs::copy_file(fs::path(std::getenv("VANTREL_BIN_DIR") ? std::getenv("VANTREL_BIN_DIR") : "build/bin") /
                    "vantrel_test_sleeper",
                inv.exe, fs::copy_options::overwrite_existing);
  auto c = config();
  auto judge = c.judge;
  BlockerState s(std::move(c));
  auto list = patterns();
  list.back() = "bench-print";
  s.set_patterns(list);
  judge->refresh(list, inv);
  if (!judge->is_armed()) state.SkipWithError("the fingerprint axis is not armed");
  for (auto _ : state) benchmark::DoNotOptimize(s.enforce_pass("Bench"));
  fs::remove_all(dir);
}
BENCHMARK(BM_EnforcePass100PatternsFingerprintsArmed)->Unit(benchmark::kMillisecond);

// The share of the pass that reading the process table takes.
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

void BM_LaunchToKill(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-blocker-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path exe = dir / "bench-blocked";
  fs::copy_file(fs::path(std::getenv("VANTREL_BIN_DIR") ? std::getenv("VANTREL_BIN_DIR") : "build/bin") /
                    "vantrel_test_sleeper",
                exe, fs::copy_options::overwrite_existing);
  auto s = std::make_shared<BlockerState>(config());
  s->set_patterns({"bench-blocked"});
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto observer = std::make_shared<LaunchObserver>(s);
  observer->start(io.get_executor());
  std::thread loop([&] { io.run(); });
  std::this_thread::sleep_for(150ms);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(exe.c_str(), exe.c_str(), nullptr);
        ::_exit(127);
      }
      ::waitpid(pid, nullptr, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  guard.reset();
  io.stop();
  loop.join();
  observer->stop();
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  fs::remove_all(dir);
}
BENCHMARK(BM_LaunchToKill)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
