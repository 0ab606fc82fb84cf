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

}  // namespace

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
