// The built daemon at rest among 500 other processes, with the real executor beside the test
// executor (which runs no app blocker): the share of one core it takes with nothing blocked and with
// one application blocked, and, with the real executor, the time from a launch of the blocked
// program to its end (median and 99th percentile of 100 launches at random moments).
//
// Goals: at rest at most 0.3% of a core with nothing blocked and at most 1% with an application
// blocked; launch to kill a median under 10 ms and a 99th percentile of at most 110 ms.
//
// Each phase at rest lasts VANTREL_REST_SECONDS (60 unless set; 300 is the five minutes of the
// goal). Run as root, the daemon and the program it ends run as a user of this bench alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using vantrel_tests::DaemonProcess;

constexpr int kCrowd = 500;
constexpr int kLaunches = 100;
constexpr const char* kAppId = "org.example.FocusThief";

std::chrono::seconds rest_window() {
  if (const char* s = std::getenv("VANTREL_REST_SECONDS")) {
    const long v = std::strtol(s, nullptr, 10);
    if (v > 0) return std::chrono::seconds(v);
  }
  return 60s;
}

// CPU time of process `pid` (all its threads), in seconds; -1 when unreadable.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The pid the kernel gave out last (the last field of /proc/loadavg).
double last_pid() {
  std::ifstream f("/proc/loadavg");
  std::string field, last;
  while (f >> field) last = field;
  return std::strtod(last.c_str(), nullptr);
}

// The share of one core `pid` took over `window`, and the pids the machine gave out a second
// meanwhile (what the blocker's looks at new processes have to judge).
double share_of_core(pid_t pid, std::chrono::seconds window, double* pids_per_s) {
  const double before = cpu_seconds(pid), mark = last_pid();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double after = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *pids_per_s = std::max(0.0, last_pid() - mark) / wall;
  return before < 0 || after < 0 ? -1 : 100.0 * (after - before) / wall;
}

pid_t spawn_as(const std::vector<std::string>& argv, uid_t uid, gid_t gid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(120);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Starts `exe` and waits for its end, at most `limit`: milliseconds from the fork to its end by a
// signal, or a negative figure when it lived (it is killed then) or failed to start.
double launch_to_kill_ms(const fs::path& exe, uid_t uid, gid_t gid, std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = spawn_as({exe.string()}, uid, gid);
  while (std::chrono::steady_clock::now() - t0 < limit) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFSIGNALED(status)) return -1;
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    std::this_thread::sleep_for(200us);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool block_the_app(DaemonProcess& daemon) {
  auto client = daemon.client();
  std::string id;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) return false;
    id = r.profile().id();
  }
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::SetProfileEnabledRequest q;
  q.set_id(id);
  q.set_enabled(true);
  pb::SetProfileEnabledResponse r;
  return client->SetProfileEnabled(&ctx, q, &r).ok();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// state.range(0): 1 for the real executor, 0 for the test executor.
void BM_DaemonAtRest(benchmark::State& state) {
  const bool real = state.range(0) == 1;
  const auto [uid, gid] = vantrel_tests::own_user();
  const auto window = rest_window();
  // The crowd: 500 processes of this bench, which the daemon's scans read and never end.
  const fs::path bin = fs::path(vantrel_tests::daemon_binary_dir());
  std::vector<pid_t> crowd;
  for (int i = 0; i < kCrowd; ++i)
    crowd.push_back(spawn_as({(bin / "vantrel_test_sleeper").string()}, ::getuid(), ::getgid()));
  for (auto _ : state) {
    DaemonProcess daemon;
    const fs::path root = daemon.root()->path();
    fs::create_directories(root / "apps");
    const fs::path program = root / "apps" / "focus-thief";
    fs::copy_file(bin / "vantrel_test_blocked_program", program);
    const fs::path entries = root / "home" / ".local" / "share" / "applications";
    fs::create_directories(entries);
    std::ofstream(entries / (std::string(kAppId) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << program.string() << "\n";
    daemon.set_env("VANTREL_DAEMON_EXECUTOR", real ? "real" : "test");
    daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
    daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
    daemon.run_as(uid, gid);
    if (!daemon.start()) {
      state.SkipWithError("the daemon did not start");
      break;
    }
    std::this_thread::sleep_for(10s);  // past its start-up work
    double churn = 0;
    state.counters["idle_cpu_pct"] = share_of_core(daemon.pid(), window, &churn);
    state.counters["idle_pids_per_s"] = churn;
    if (!block_the_app(daemon)) {
      state.SkipWithError("the profile could not be made");
      break;
    }
    // With the real executor the first launch ended says the rules reached the blocker.
    if (real && launch_to_kill_ms(program, uid, gid, 30s) < 0) {
      state.SkipWithError("the blocked program was not ended");
      break;
    }
    std::this_thread::sleep_for(10s);
    state.counters["blocking_cpu_pct"] = share_of_core(daemon.pid(), window, &churn);
    state.counters["blocking_pids_per_s"] = churn;
    if (real) {
      std::vector<double> ms;
      int lived = 0;
      std::mt19937 random(std::random_device{}());
      std::uniform_int_distribution<int> phase_us(0, 99'999);
      for (int i = 0; i < kLaunches; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
        const double t = launch_to_kill_ms(program, uid, gid, 5s);
        if (t < 0)
          ++lived;
        else
          ms.push_back(t);
      }
      state.counters["kill_median_ms"] = percentile(ms, 0.5);
      state.counters["kill_p99_ms"] = percentile(ms, 0.99);
      state.counters["launches_lived"] = lived;
    }
    daemon.terminate();
  }
  for (pid_t pid : crowd) ::kill(pid, SIGKILL);
  for (pid_t pid : crowd) ::waitpid(pid, nullptr, 0);
  state.counters["window_s"] = static_cast<double>(window.count());
  state.counters["processes"] = kCrowd;
}
BENCHMARK(BM_DaemonAtRest)->ArgName("real_executor")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
