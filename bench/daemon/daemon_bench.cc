// Daemon figures: a unary round trip to the daemon over its Unix socket beside a bare gRPC C++ echo
// service on the same kind of socket (claimed, accepted by the same loop), printed as a ratio; the
// cold start to serving with 1000 stored profiles; and the daemon at rest (resident and proportional
// set, threads) empty and with 1000 profiles, beside a bare echo process at rest.
//
// Goals: ratio at most 1.3 against the echo in its own process, the echo behind the daemon's socket
// relay at most 1.15 times the echo without it, start under 200 ms, at rest under 30 MB empty and under 34 MB
// with 1000 profiles. Figures are printed, never enforced.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/request_watch.h"
#include "echo_test.grpc.pb.h"
#include "profile_service.grpc.pb.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_unix.h"
#include "tests/daemon/daemon_process.h"
#include "tests/daemon_shared/echo_service.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_tests::DaemonProcess;

// A daemon as it runs for a user: default log filter, no developer log file.
void quiet(DaemonProcess& daemon) {
  daemon.unset_env("VANTREL_LOG");
  daemon.unset_env("VANTREL_DEV_LOG_DIR");
}

// With `relayed`, every connection runs through the daemon's socket relay (request_watch::Relay),
// as the daemon's own do.
struct EchoServer {
  vantrel_tests::TempDir dir;
  std::unique_ptr<vantrel_test::Echo::CallbackService> service = vantrel_test::make_echo_service();
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<vantrel_daemon_server::request_watch::Relay> relay;
  std::unique_ptr<vantrel_daemon_shared::grpc_unix::ClaimedSocketServer> accept;
  std::filesystem::path socket;

  explicit EchoServer(std::optional<std::filesystem::path> at = std::nullopt, bool relayed = false)
      : socket(at ? *at : dir.path() / "echo.sock") {
    grpc::ServerBuilder builder;
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    auto listener = vantrel_daemon_shared::daemon_ipc::bind_unix_listener(socket);
    if (!listener) std::abort();
    vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::Options options;
    if (relayed) {
      relay = vantrel_daemon_server::request_watch::Relay::start();
      if (!relay) std::abort();
      options.interpose = [r = relay](int connection) { return r->interpose(connection); };
    }
    auto started = vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::start(
        server.get(), std::move(*listener), std::move(options));
    if (!started) std::abort();
    accept = std::move(*started);
  }
  ~EchoServer() {
    accept->stop();
    if (relay) relay->stop();
    server->Shutdown(std::chrono::system_clock::now());
  }
};

// The daemon with one stored profile to read back.
struct DaemonUnderTest {
  DaemonProcess daemon;
  std::string profile_id;
  DaemonUnderTest() {
    quiet(daemon);
    if (!daemon.start()) std::abort();
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("bench");
    q.mutable_rules()->add_blocked_websites("example.com");
    grpc::ClientContext ctx;
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) std::abort();
    profile_id = r.profile().id();
  }
};

EchoServer& echo() {
  static EchoServer server;
  return server;
}

constexpr std::string_view kServeEchoFlag = "--serve-echo=";
constexpr std::string_view kServeRelayedEchoFlag = "--serve-relayed-echo=";

// The echo service in a process of its own, as the daemon is: this same binary started with
// --serve-echo=<socket> (or --serve-relayed-echo=<socket>, behind the daemon's relay). The bench
// process is a client of both then, and neither server shares the client's gRPC threads (an
// in-process server does: the client's own polling can serve it).
class EchoProcess {
 public:
  explicit EchoProcess(bool relayed = false) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = std::string(relayed ? kServeRelayedEchoFlag : kServeEchoFlag) + socket_.string();
    char* argv[] = {self.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    auto channel = grpc::CreateChannel("unix:" + socket_.string(), grpc::InsecureChannelCredentials());
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) std::abort();
  }
  ~EchoProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::filesystem::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  vantrel_tests::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "echo.sock";
  pid_t pid_ = -1;
};

// The child side of EchoProcess: serves until SIGTERM.
int serve_echo(const std::filesystem::path& socket, bool relayed) {
  const vantrel_tests::ChildServerLife life;
  {
    EchoServer server(socket, relayed);
    life.wait_for_sigterm();
  }
  return 0;
}
DaemonUnderTest& daemon_under_test() {
  static DaemonUnderTest d;
  return d;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  auto channel = grpc::CreateChannel("unix:" + echo().socket.string(), grpc::InsecureChannelCredentials());
  auto stub = vantrel_test::Echo::NewStub(channel);
  vantrel_test::EchoRequest q;
  q.set_text("ping");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    vantrel_test::EchoReply r;
    if (!stub->Say(&ctx, q, &r).ok()) state.SkipWithError("echo failed");
  }
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_DaemonGetProfileRoundTrip(benchmark::State& state) {
  auto& d = daemon_under_test();
  auto stub = d.daemon.client();
  pb::GetProfileRequest q;
  q.set_id(d.profile_id);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::ProfileResponse r;
    if (!stub->GetProfile(&ctx, q, &r).ok()) state.SkipWithError("GetProfile failed");
  }
}
BENCHMARK(BM_DaemonGetProfileRoundTrip)->UseRealTime()->MinTime(2.0);

// The machine's load (1-minute average) as a suffix for each figure: the machine may be shared.
std::string load_note() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return " [load " + (one.empty() ? std::string("?") : one) + "]";
}

// What a server process spent so far: CPU time (user and system, all threads) and the number of times
// one of its threads went to sleep (each wake-up of a thread for a call costs one).
struct ProcessCost {
  double cpu_us = 0;
  long sleeps = 0;
  long relay_sleeps = 0;                       // of them, the socket relay's thread ("vantrel-relay")
  std::map<std::string, long> sleeps_by_name;  // of them, by thread name
};

ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': utime and stime are the 12th and 13th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  cost.cpu_us = ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool relay = false;
    std::string name;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) {
        relay = line.find("vantrel-relay") != std::string::npos;
        name = line.substr(line.find_first_not_of(" \t", 5));
      }
      if (!line.starts_with("voluntary_ctxt_switches:")) continue;
      const long n = std::stol(line.substr(24));
      cost.sleeps += n;
      cost.sleeps_by_name[name] += n;
      if (relay) cost.relay_sleeps += n;
    }
  }
  return cost;
}

// The ratio again, in interleaved rounds: on a shared machine the load moves between two benchmarks
// run one after the other, so each round times the three servers back to back and the ratio is
// taken per round. Prints the median and the range over the rounds.
void print_interleaved_ratios() {
  constexpr int kRounds = 9;
  constexpr int kCalls = 1000;
  EchoProcess echo_process;
  EchoProcess relayed_process(true);
  auto echo_in = vantrel_test::Echo::NewStub(
      grpc::CreateChannel("unix:" + echo().socket.string(), grpc::InsecureChannelCredentials()));
  auto echo_out = vantrel_test::Echo::NewStub(
      grpc::CreateChannel("unix:" + echo_process.socket().string(), grpc::InsecureChannelCredentials()));
  auto echo_relayed = vantrel_test::Echo::NewStub(
      grpc::CreateChannel("unix:" + relayed_process.socket().string(), grpc::InsecureChannelCredentials()));
  auto& d = daemon_under_test();
  auto daemon = d.daemon.client();
  vantrel_test::EchoRequest echo_request;
  echo_request.set_text("ping");
  pb::GetProfileRequest profile_request;
  profile_request.set_id(d.profile_id);
  auto time_calls = [&](auto&& call) {
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
      if (!call()) std::abort();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() /
           kCalls;
  };
  auto say = [](auto& stub, const vantrel_test::EchoRequest& q) {
    grpc::ClientContext ctx;
    vantrel_test::EchoReply r;
    return stub->Say(&ctx, q, &r).ok();
  };
  std::vector<double> in_us, out_us, relayed_us, daemon_us, in_ratio, out_ratio, relay_ratio;
  ProcessCost echo_spent, relayed_spent, daemon_spent;
  auto add_cost = [](ProcessCost& total, const ProcessCost& before, const ProcessCost& after) {
    total.cpu_us += after.cpu_us - before.cpu_us;
    total.sleeps += after.sleeps - before.sleeps;
    total.relay_sleeps += after.relay_sleeps - before.relay_sleeps;
    for (const auto& [name, n] : after.sleeps_by_name) {
      auto was = before.sleeps_by_name.find(name);
      total.sleeps_by_name[name] += n - (was == before.sleeps_by_name.end() ? 0 : was->second);
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    in_us.push_back(time_calls([&] { return say(echo_in, echo_request); }));
    auto echo_before = process_cost(echo_process.pid());
    out_us.push_back(time_calls([&] { return say(echo_out, echo_request); }));
    add_cost(echo_spent, echo_before, process_cost(echo_process.pid()));
    auto relayed_before = process_cost(relayed_process.pid());
    relayed_us.push_back(time_calls([&] { return say(echo_relayed, echo_request); }));
    add_cost(relayed_spent, relayed_before, process_cost(relayed_process.pid()));
    relay_ratio.push_back(relayed_us.back() / out_us.back());
    auto daemon_before = process_cost(d.daemon.pid());
    daemon_us.push_back(time_calls([&] {
      grpc::ClientContext ctx;
      pb::ProfileResponse r;
      return daemon->GetProfile(&ctx, profile_request, &r).ok();
    }));
    add_cost(daemon_spent, daemon_before, process_cost(d.daemon.pid()));
    in_ratio.push_back(daemon_us.back() / in_us.back());
    out_ratio.push_back(daemon_us.back() / out_us.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto [in_lo, in_hi] = std::minmax_element(in_ratio.begin(), in_ratio.end());
  auto [out_lo, out_hi] = std::minmax_element(out_ratio.begin(), out_ratio.end());
  std::printf(
      "interleaved, %d rounds of %d calls each (median per call): echo in the bench process %.1f us, echo in "
      "its own process %.1f us, daemon %.1f us%s\n",
      kRounds, kCalls, median(in_us), median(out_us), median(daemon_us), load_note().c_str());
  std::printf("  daemon / echo in the bench process: median %.2f (range %.2f-%.2f; goal <= 1.5)\n",
              median(in_ratio), *in_lo, *in_hi);
  std::printf("  daemon / echo in its own process:   median %.2f (range %.2f-%.2f; goal <= 1.3)\n",
              median(out_ratio), *out_lo, *out_hi);
  auto [relay_lo, relay_hi] = std::minmax_element(relay_ratio.begin(), relay_ratio.end());
  std::printf(
      "  echo behind the daemon's relay / without it (both in their own process): %.1f us / %.1f us, median "
      "%.2f (range %.2f-%.2f; goal <= 1.15)\n",
      median(relayed_us), median(out_us), median(relay_ratio), *relay_lo, *relay_hi);
  constexpr double kAll = static_cast<double>(kRounds) * kCalls;
  std::printf(
      "  per call, server side: echo process %.1f us CPU and %.1f thread wake-ups, relayed echo %.1f us CPU "
      "and %.1f thread wake-ups (%.1f of the relay), daemon %.1f us CPU and %.1f thread wake-ups (%.1f of "
      "the "
      "relay)%s\n",
      echo_spent.cpu_us / kAll, static_cast<double>(echo_spent.sleeps) / kAll, relayed_spent.cpu_us / kAll,
      static_cast<double>(relayed_spent.sleeps) / kAll,
      static_cast<double>(relayed_spent.relay_sleeps) / kAll, daemon_spent.cpu_us / kAll,
      static_cast<double>(daemon_spent.sleeps) / kAll, static_cast<double>(daemon_spent.relay_sleeps) / kAll,
      load_note().c_str());
  // Where the daemon's wake-ups are, by thread name (those woken at least once in ten calls).
  std::printf("  daemon's wake-ups per call by thread:");
  for (const auto& [name, n] : daemon_spent.sleeps_by_name)
    if (static_cast<double>(n) / kAll >= 0.1)
      std::printf(" %s %.2f", name.c_str(), static_cast<double>(n) / kAll);
  std::printf("\n");
}

// Stores 1000 profiles through a daemon on `root` and stops it.
void seed_profiles(const std::shared_ptr<vantrel_tests::TempDir>& root) {
  DaemonProcess seed(root);
  quiet(seed);
  if (!seed.start()) std::abort();
  auto client = seed.client();
  for (int i = 0; i < 1000; ++i) {
    pb::CreateProfileRequest q;
    q.set_name("profile " + std::to_string(i));
    q.mutable_rules()->add_blocked_websites("site" + std::to_string(i) + ".example");
    grpc::ClientContext ctx;
    pb::ProfileResponse r;
    if (!client->CreateProfile(&ctx, q, &r).ok()) std::abort();
  }
  seed.terminate();
}

// What a process holds at rest: its resident set, its proportional set (shared pages split among the
// processes that map them), the anonymous part of it, and its threads.
struct Resting {
  long rss_kb = 0;
  long pss_kb = 0;
  long anon_kb = 0;
  long threads = 0;
};

Resting resting(pid_t pid) {
  Resting out;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    auto field = [&](std::string_view name, long& into) {
      if (line.starts_with(name)) into = std::strtol(line.c_str() + name.size(), nullptr, 10);
    };
    field("Rss:", out.rss_kb);
    field("Pss:", out.pss_kb);
    field("Anonymous:", out.anon_kb);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++out.threads;
  return out;
}

std::string resting_text(const Resting& r) {
  char text[160];
  std::snprintf(text, sizeof text, "RSS %.1f MB, PSS %.1f MB (anonymous %.1f MB), %ld threads",
                r.rss_kb / 1024.0, r.pss_kb / 1024.0, r.anon_kb / 1024.0, r.threads);
  return text;
}

// Set by --breakdown: each resting figure is followed by the mappings that hold the most of it.
bool print_mappings = false;

// What each mapped file (its code apart from the rest of it) and the anonymous memory hold resident,
// from /proc/PID/smaps: the mappings that explain a resting figure, largest first.
void print_mapping_breakdown(pid_t pid) {
  struct Held {
    long rss_kb = 0;
    long anon_kb = 0;
  };
  std::map<std::string, Held> by_mapping;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, current;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const bool header = dash != std::string::npos && space != std::string::npos && dash < space &&
                        line.find_first_not_of("0123456789abcdef") == dash;
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode >> path;
      if (path.empty()) path = "[anonymous]";
      const auto slash = path.rfind('/');
      current = slash == std::string::npos ? path : path.substr(slash + 1);
      if (perms.find('x') != std::string::npos && current.front() != '[') current += " (code)";
      continue;
    }
    if (line.starts_with("Rss:")) by_mapping[current].rss_kb += std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.starts_with("Anonymous:"))
      by_mapping[current].anon_kb += std::strtol(line.c_str() + 10, nullptr, 10);
  }
  std::vector<std::pair<std::string, Held>> largest(by_mapping.begin(), by_mapping.end());
  std::sort(largest.begin(), largest.end(),
            [](const auto& a, const auto& b) { return a.second.rss_kb > b.second.rss_kb; });
  long rest_kb = 0;
  for (std::size_t i = 0; i < largest.size(); ++i) {
    if (i < 16) {
      std::printf("    %7.2f MB resident (%.2f MB anonymous)  %s\n", largest[i].second.rss_kb / 1024.0,
                  largest[i].second.anon_kb / 1024.0, largest[i].first.c_str());
    } else {
      rest_kb += largest[i].second.rss_kb;
    }
  }
  std::printf("    %7.2f MB resident in %zu other mappings\n", rest_kb / 1024.0,
              largest.size() > 16 ? largest.size() - 16 : 0);
}

// The daemon at rest two seconds after it serves (no display, as a service runs it), beside the floor:
// a bare gRPC echo server in a process of its own, measured the same way.
void print_resting(DaemonProcess& daemon, const Resting& floor, const char* catalog, double goal_mb) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto r = resting(daemon.pid());
  std::printf("daemon at rest, %s: %s (goal RSS < %.0f MB)%s\n", catalog, resting_text(r).c_str(), goal_mb,
              load_note().c_str());
  std::printf("  bare echo process at rest: %s; the daemon above it: RSS +%.1f MB, %+ld threads\n",
              resting_text(floor).c_str(), (r.rss_kb - floor.rss_kb) / 1024.0, r.threads - floor.threads);
  if (print_mappings) print_mapping_breakdown(daemon.pid());
  // What rest costs the next caller (code the daemon dropped while at rest comes back on this call),
  // beside the same call made again at once.
  auto client = daemon.client();
  auto timed_list = [&] {
    const auto begin = std::chrono::steady_clock::now();
    grpc::ClientContext ctx;
    pb::ListProfilesResponse r;
    if (!client->ListProfiles(&ctx, {}, &r).ok()) std::abort();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  };
  const double first = timed_list();
  const double again = timed_list();
  std::printf("  the first ListProfiles after rest %.2f ms, the same call again %.2f ms%s\n", first, again,
              load_note().c_str());
}

// A daemon as a service starts it: no display.
void without_display(DaemonProcess& daemon) {
  daemon.unset_env("DISPLAY");
  daemon.unset_env("WAYLAND_DISPLAY");
}

Resting echo_floor() {
  EchoProcess echo_process;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return resting(echo_process.pid());
}

// The resting figures alone: empty, then with 1000 stored profiles.
void print_resting_figures(const std::shared_ptr<vantrel_tests::TempDir>& seeded) {
  const Resting floor = echo_floor();
  {
    DaemonProcess empty;
    quiet(empty);
    without_display(empty);
    if (!empty.start()) std::abort();
    print_resting(empty, floor, "empty catalog", 30);
    empty.terminate();
  }
  DaemonProcess daemon(seeded);
  quiet(daemon);
  without_display(daemon);
  if (!daemon.start()) std::abort();
  {
    // Served whole once, as the desktop application asks for it at its start.
    auto client = daemon.client();
    grpc::ClientContext ctx;
    pb::ListProfilesResponse r;
    if (!client->ListProfiles(&ctx, {}, &r).ok() || r.profiles_size() < 1000) std::abort();
  }
  print_resting(daemon, floor, "1000 stored profiles", 34);
  daemon.terminate();
}

// Cold start to serving with 1000 stored profiles, then the resting figures.
void print_start_and_rss() {
  auto root = std::make_shared<vantrel_tests::TempDir>();
  seed_profiles(root);
  std::vector<double> starts, listed;
  for (int run = 0; run < 5; ++run) {
    DaemonProcess daemon(root);
    quiet(daemon);
    auto begin = std::chrono::steady_clock::now();
    if (!daemon.start()) std::abort();
    starts.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    // The socket accepts before the catalog may be served whole: the first full ListProfiles too.
    {
      auto client = daemon.client();
      grpc::ClientContext ctx;
      pb::ListProfilesResponse r;
      if (!client->ListProfiles(&ctx, {}, &r).ok() || r.profiles_size() < 1000) std::abort();
      listed.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    daemon.terminate();
  }
  std::sort(starts.begin(), starts.end());
  std::printf(
      "daemon cold start to serving, 1000 stored profiles: median %.1f ms (min %.1f, max %.1f; goal < 200 "
      "ms)%s\n",
      starts[starts.size() / 2], starts.front(), starts.back(), load_note().c_str());
  std::sort(listed.begin(), listed.end());
  std::printf(
      "daemon cold start to the first full ListProfiles, 1000 stored profiles: median %.1f ms (min %.1f, max "
      "%.1f)%s\n",
      listed[listed.size() / 2], listed.front(), listed.back(), load_note().c_str());
  print_resting_figures(root);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().find("Echo") != std::string::npos) echo_ns_ = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("Daemon") != std::string::npos) daemon_ns_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    if (echo_ns_ > 0 && daemon_ns_ > 0)
      std::printf("daemon unary round trip / bare echo round trip over a Unix socket: %.2f (goal <= 1.5)%s\n",
                  daemon_ns_ / echo_ns_, load_note().c_str());
  }

 private:
  double echo_ns_ = 0;
  double daemon_ns_ = 0;
};

// The daemon is the one built beside this benchmark (bench/ and bin/ share the build folder), found from
// this executable rather than from the working folder, so the bench runs from anywhere.
void find_daemon_beside_this_binary() {
  if (std::getenv("VANTREL_BIN_DIR")) return;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  ::setenv("VANTREL_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
}

constexpr std::string_view kSeedIntoFlag = "--seed-into=";

// --seed-into=<dir>: leaves an instance folder with 1000 stored profiles in <dir>/instance, for tracing
// a start by hand (VANTREL_DAEMON_INSTANCE_DIR=<dir>/instance).
int seed_into(const std::filesystem::path& dir) {
  auto root = std::make_shared<vantrel_tests::TempDir>();
  seed_profiles(root);
  std::filesystem::create_directories(dir);
  std::filesystem::copy(
      root->path() / "instance", dir / "instance",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::printf("1000 profiles stored under %s\n", (dir / "instance").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kServeEchoFlag))
    return serve_echo(std::string(std::string_view(argv[1]).substr(kServeEchoFlag.size())), false);
  if (argc == 2 && std::string_view(argv[1]).starts_with(kServeRelayedEchoFlag))
    return serve_echo(std::string(std::string_view(argv[1]).substr(kServeRelayedEchoFlag.size())), true);
  find_daemon_beside_this_binary();
  if (argc == 2 && std::string_view(argv[1]).starts_with(kSeedIntoFlag))
    return seed_into(std::string(std::string_view(argv[1]).substr(kSeedIntoFlag.size())));
  // --resting-only: the resting memory and threads alone (another build's daemon with VANTREL_BIN_DIR);
  // --breakdown after it adds what each mapping holds.
  print_mappings = argc == 3 && std::string_view(argv[2]) == "--breakdown";
  if ((argc == 2 || print_mappings) && std::string_view(argv[1]) == "--resting-only") {
    auto root = std::make_shared<vantrel_tests::TempDir>();
    seed_profiles(root);
    print_resting_figures(root);
    return 0;
  }
  // --ratio-only: the round trips alone, for before-and-after comparisons.
  bool ratio_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--ratio-only") continue;
    ratio_only = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  print_interleaved_ratios();
  if (!ratio_only) print_start_and_rss();
  return 0;
}
