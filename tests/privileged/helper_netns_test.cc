// The helper executable end to end inside a private network namespace: mutual TLS provisioned in a
// temporary directory, the DNS proxy on 127.0.0.1:53 in front of a fake upstream on loopback, a
// policy applied over gRPC, the kill switch raised, and SIGTERM restoring everything. Needs root,
// nft and network namespaces; skips with 77 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

using vantrel_test::netns::sh;

// The proxy's RCODE for `name`, waiting 2 s at most.
int ask(const std::string& name) {
  return vantrel_test::netns::ask(name, 2s);
}

std::string scenario(const std::string& helper, const std::filesystem::path& mtls_dir) {
  if (!sh("ip link set lo up")) return "lo";
  vantrel_test::dns_upstream::FakeUpstream upstream(
      [](const vantrel_test::dns_upstream::Bytes& q,
         bool) -> std::optional<vantrel_test::dns_upstream::Bytes> {
        return vantrel_test::dns_upstream::make_reply(q, {vantrel_test::dns_upstream::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  pid_t pid = vantrel_test::netns::start_helper(
      {.mtls_dir = mtls_dir, .grpc_addr = "127.0.0.1:50153", .log = {}, .binary = helper});
  auto finish = [&](std::string result) {
    vantrel_test::netns::stop(pid);
    return result;
  };

  // The helper provisions the material; wait for it and for the listener.
  auto material = vantrel_test::netns::wait_for_material(mtls_dir);
  if (!material) return finish("the helper provisioned no mTLS material");
  auto stub = vantrel_test::netns::connect_helper(*material, "127.0.0.1:50153", 10s);
  if (!stub) return finish("no connection to the helper");
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    return c;
  };

  pb::EnsureDnsProxyResponse ensured;
  if (!stub->EnsureDnsProxy(ctx().get(), {}, &ensured).ok() || !ensured.running())
    return finish("EnsureDnsProxy: " + ensured.message());
  pb::ApplyDnsPolicyRequest policy;
  policy.add_dns_blocked_pipes("blocked.example|ads[0-9]+\\.example");
  pb::ApplyDnsPolicyResponse applied;
  if (!stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok() || !applied.ok())
    return finish("ApplyDnsPolicy");
  if (ask("www.blocked.example") != 3) return finish("a blocked name was not answered NXDOMAIN");
  if (ask("ads12.example") != 3) return finish("a blocked pattern was not answered NXDOMAIN");
  if (ask("open.example") != 0) return finish("an open name was not forwarded");

  pb::BlockInternetResponse blocked;
  if (!stub->BlockInternet(ctx().get(), {}, &blocked).ok() || !blocked.ok())
    return finish("BlockInternet: " + blocked.message());
  if (!sh("nft list table inet vantrel")) return finish("no kill switch table after BlockInternet");
  if (ask("open.example") != 3) return finish("with the internet blocked an open name resolved");
  if (ask("vantrel.app") != 0) return finish("with the internet blocked the product domain did not resolve");

  pb::GetDnsProxyStatusResponse status;
  if (!stub->GetDnsProxyStatus(ctx().get(), {}, &status).ok() || !status.running() ||
      status.bind_addr() != "127.0.0.1:53")
    return finish("GetDnsProxyStatus");

  // SIGTERM: policy cleared, kill switch lowered, exit 0.
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  pid = -1;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return finish("the helper did not exit 0 on SIGTERM");
  if (sh("nft list table inet vantrel")) return finish("the kill switch survived SIGTERM");
  return finish("");
}

// A program of another kind holding port 53 on every address (as a resolver a package enabled
// does), named "squatter"; its process id once it holds the port, or -1.
pid_t start_squatter() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_NAME, "squatter");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(97);
    char one = '1';
    (void)::write(ready[1], &one, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  const bool held = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!held) {
    vantrel_test::netns::stop(pid);
    return -1;
  }
  return pid;
}

std::string port_taken_scenario(const std::string& helper, const std::filesystem::path& mtls_dir) {
  if (!sh("ip link set lo up")) return "lo";
  vantrel_test::dns_upstream::FakeUpstream upstream(
      [](const vantrel_test::dns_upstream::Bytes& q,
         bool) -> std::optional<vantrel_test::dns_upstream::Bytes> {
        return vantrel_test::dns_upstream::make_reply(q, {vantrel_test::dns_upstream::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  pid_t squatter = start_squatter();
  if (squatter <= 0) return "the squatter could not take port 53";
  pid_t pid = vantrel_test::netns::start_helper(
      {.mtls_dir = mtls_dir, .grpc_addr = "127.0.0.1:50153", .log = {}, .binary = helper});
  auto finish = [&](std::string result) {
    vantrel_test::netns::stop(squatter);
    vantrel_test::netns::stop(pid);
    return result;
  };
  auto material = vantrel_test::netns::wait_for_material(mtls_dir);
  if (!material) return finish("the helper provisioned no mTLS material");
  auto stub = vantrel_test::netns::connect_helper(*material, "127.0.0.1:50153", 10s);
  if (!stub) return finish("no connection to the helper");
  auto ctx = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    return c;
  };
  pb::ApplyDnsPolicyRequest policy;
  policy.add_dns_blocked_pipes("blocked.example");
  pb::ApplyDnsPolicyResponse applied;
  if (!stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok()) return finish("ApplyDnsPolicy");

  // Refused, naming the program that holds the port; the helper runs as root, so no word of root.
  const std::string holder = "port 53 is held by pid " + std::to_string(squatter) + " (squatter)";
  pb::EnsureDnsProxyResponse ensured;
  if (!stub->EnsureDnsProxy(ctx().get(), {}, &ensured).ok()) return finish("EnsureDnsProxy failed");
  if (ensured.running()) return finish("the proxy claims to run on a port another program holds");
  if (ensured.message().find("Address already in use (" + holder + ")") == std::string::npos ||
      ensured.message().find("run as root") != std::string::npos)
    return finish("EnsureDnsProxy said: " + ensured.message());
  // The heartbeat carries the fault, so the daemon and its window can say it.
  pb::PingPrivilegedResponse pong;
  if (!stub->Ping(ctx().get(), {}, &pong).ok()) return finish("Ping failed");
  if (pong.dns_proxy_fault() != "the DNS proxy cannot listen on 127.0.0.1:53: " + holder)
    return finish("Ping's fault: " + pong.dns_proxy_fault());

  // Once the port is free the helper takes it by itself: no further call of the daemon.
  vantrel_test::netns::stop(squatter);
  const auto freed = std::chrono::steady_clock::now();
  int rcode = -1;
  while (rcode != 3 && std::chrono::steady_clock::now() - freed < 5s) rcode = ask("www.blocked.example");
  if (rcode != 3) return finish("no NXDOMAIN within 5 s of the port being freed");
  if (!stub->Ping(ctx().get(), {}, &pong).ok() || pong.has_dns_proxy_fault())
    return finish("the fault outlived the proxy's start: " + pong.dns_proxy_fault());
  pb::GetDnsProxyStatusResponse status;
  if (!stub->GetDnsProxyStatus(ctx().get(), {}, &status).ok() || !status.running())
    return finish("GetDnsProxyStatus after the port was taken");
  if (ask("open.example") != 0) return finish("an open name was not forwarded");
  return finish("");
}

}  // namespace

TEST(HelperNetns, TakesItsDnsPortOnceAnotherProgramLetsItGoAndNamesItMeanwhile) {
  std::string helper = vantrel_test::netns::helper_binary();
  EXPECT_EQ(vantrel_test::netns::run_in_namespaces(
                CLONE_NEWNET, "vantrel-helper-port53-",
                [&](const std::filesystem::path& dir) { return port_taken_scenario(helper, dir / "mtls"); }),
            "ok");
}

TEST(HelperNetns, ServesPolicyBlocksAndRestoresOnSigterm) {
  std::string helper = vantrel_test::netns::helper_binary();
  EXPECT_EQ(vantrel_test::netns::run_in_namespaces(
                CLONE_NEWNET, "vantrel-helper-netns-",
                [&](const std::filesystem::path& dir) { return scenario(helper, dir / "mtls"); }),
            "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "helper test", {"nft", "ip"});
}
