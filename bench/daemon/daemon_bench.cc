// Daemon figures: a unary round trip to the daemon over its Unix socket beside a bare gRPC C++ echo
// service on the same kind of socket (claimed, accepted by the same loop), printed as a ratio; the
// cold start to serving with 1000 stored profiles; and the idle resident set.
//
// Goals: ratio at most 1.5, start under 200 ms, idle RSS under 30 MB. Figures are printed, never
// enforced.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <thread>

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

struct EchoServer {
  vantrel_tests::TempDir dir;
  std::unique_ptr<vantrel_test::Echo::CallbackService> service = vantrel_test::make_echo_service();
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<vantrel_daemon_shared::grpc_unix::ClaimedSocketServer> accept;
  std::filesystem::path socket = dir.path() / "echo.sock";

  EchoServer() {
    grpc::ServerBuilder builder;
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    auto listener = vantrel_daemon_shared::daemon_ipc::bind_unix_listener(socket);
    if (!listener) std::abort();
    auto started =
        vantrel_daemon_shared::grpc_unix::ClaimedSocketServer::start(server.get(), std::move(*listener));
    if (!started) std::abort();
    accept = std::move(*started);
  }
  ~EchoServer() {
    accept->stop();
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

// Cold start to serving with 1000 stored profiles, and idle RSS: plain figures after the loops.
void print_start_and_rss() {
  {
    DaemonProcess empty;
    quiet(empty);
    if (!empty.start()) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("daemon idle RSS with an empty catalog: %.1f MB (goal < 30 MB)\n", empty.rss_kb() / 1024.0);
    empty.terminate();
  }
  auto root = std::make_shared<vantrel_tests::TempDir>();
  {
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
  std::vector<double> starts;
  long idle_rss = 0;
  for (int run = 0; run < 5; ++run) {
    DaemonProcess daemon(root);
    quiet(daemon);
    auto begin = std::chrono::steady_clock::now();
    if (!daemon.start()) std::abort();
    starts.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (run == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      idle_rss = daemon.rss_kb();
    }
    daemon.terminate();
  }
  std::sort(starts.begin(), starts.end());
  std::printf(
      "daemon cold start to serving, 1000 stored profiles: median %.1f ms (min %.1f, max %.1f; goal < 200 "
      "ms)\n",
      starts[starts.size() / 2], starts.front(), starts.back());
  std::printf("daemon idle RSS with 1000 stored profiles: %.1f MB (goal < 30 MB)\n", idle_rss / 1024.0);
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
      std::printf("daemon unary round trip / bare echo round trip over a Unix socket: %.2f (goal <= 1.5)\n",
                  daemon_ns_ / echo_ns_);
  }

 private:
  double echo_ns_ = 0;
  double daemon_ns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  print_start_and_rss();
  return 0;
}
