// The daemon's side of the DNS benchmark: starts the helper's proxy, pushes a block list of N names
// over mutual TLS (several times, reporting each push's time and the helper's resident memory), then
// keeps the 10 s heartbeat going until it is stopped, as the daemon would.
//
//   bench_dns_policy_client --mtls DIR --addr HOST:PORT --names FILE [--pushes N] [--pid PID]
//                           [--compound N] [--ping-seconds S]
//
// Prints one "push i: ms=... rss_kb=..." line per push, then "ready" (the proxy runs and holds the
// policy), and one "ping" line per heartbeat failure.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

volatile std::sig_atomic_t stop_requested = 0;

long rss_kb(const std::string& pid) {
  if (pid.empty()) return -1;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long threads_of(const std::string& pid) {
  if (pid.empty()) return -1;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

std::unique_ptr<grpc::ClientContext> context(std::chrono::seconds limit) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + limit);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, addr = "127.0.0.1:50053", names_file, pid;
  int pushes = 1, compound = 1000, ping_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mtls")
      dir = v;
    else if (k == "--addr")
      addr = v;
    else if (k == "--names")
      names_file = v;
    else if (k == "--pushes")
      pushes = std::stoi(v);
    else if (k == "--pid")
      pid = v;
    else if (k == "--compound")
      compound = std::stoi(v);
    else if (k == "--ping-seconds")
      ping_seconds = std::stoi(v);
  }
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  std::signal(SIGINT, [](int) { stop_requested = 1; });

  std::optional<mtls::MtlsMaterial> material;
  for (int i = 0; i < 200 && !material; ++i) {
    if (auto m = mtls::load_in(dir); m && mtls::verify(*m))
      material = *m;
    else
      std::this_thread::sleep_for(50ms);
  }
  if (!material) {
    std::cerr << "no mTLS material in " << dir << "\n";
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetMaxSendMessageSize(256 * 1024 * 1024);
  auto channel = grpc::CreateCustomChannel(addr, mtls::client_credentials(*material), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    std::cerr << "no connection to the helper at " << addr << "\n";
    return 1;
  }
  auto stub = pb::PrivilegedService::NewStub(channel);

  pb::PingPrivilegedRequest ping;
  pb::PingPrivilegedResponse pong;
  stub->Ping(context(10s).get(), ping, &pong);
  pb::EnsureDnsProxyResponse ensured;
  auto st = stub->EnsureDnsProxy(context(20s).get(), {}, &ensured);
  if (!st.ok() || !ensured.running()) {
    std::cerr << "EnsureDnsProxy: " << st.error_message() << " " << ensured.message() << "\n";
    return 1;
  }

  pb::ApplyDnsPolicyRequest policy;
  {
    std::ifstream in(names_file);
    std::string name, current;
    int in_compound = 0;
    size_t count = 0;
    while (std::getline(in, name)) {
      if (name.empty()) continue;
      if (!current.empty()) current += '|';
      current += name;
      ++count;
      if (++in_compound == compound) {
        policy.add_dns_blocked_pipes(current);
        current.clear();
        in_compound = 0;
      }
    }
    if (!current.empty()) policy.add_dns_blocked_pipes(current);
    std::printf("policy: names=%zu compounds=%d bytes=%zu\n", count, policy.dns_blocked_pipes_size(),
                policy.ByteSizeLong());
  }
  std::printf("before pushes: rss_kb=%ld threads=%ld\n", rss_kb(pid), threads_of(pid));
  for (int i = 1; i <= pushes; ++i) {
    pb::ApplyDnsPolicyResponse applied;
    auto start = std::chrono::steady_clock::now();
    auto s = stub->ApplyDnsPolicy(context(300s).get(), policy, &applied);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!s.ok() || !applied.ok()) {
      std::printf("push %d: failed status=%d %s\n", i, static_cast<int>(s.error_code()),
                  s.error_message().c_str());
      std::fflush(stdout);
      return 1;
    }
    std::printf("push %d: ms=%lld rss_kb=%ld threads=%ld\n", i, static_cast<long long>(ms.count()),
                rss_kb(pid), threads_of(pid));
    std::fflush(stdout);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (!stop_requested) {
    for (int s = 0; s < ping_seconds * 10 && !stop_requested; ++s) std::this_thread::sleep_for(100ms);
    if (stop_requested) break;
    auto ok = stub->Ping(context(5s).get(), ping, &pong);
    if (!ok.ok()) std::printf("ping failed: %s\n", ok.error_message().c_str());
    std::fflush(stdout);
  }
  std::printf("after run: rss_kb=%ld threads=%ld\n", rss_kb(pid), threads_of(pid));
  return 0;
}
