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

#include "daemon/executor/dns_message.h"
#include "daemon/executor/testing/fake_upstream.h"
#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/privileged/netns_child.h"

namespace pb = vantrel_daemon_protobuf;
namespace dm = vantrel_daemon_executor::dns_message;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// One UDP query to 127.0.0.1:53 with a 2 s bound; the RCODE, or -1 without an answer.
int ask(const std::string& name) {
  auto q = *dm::build_query(name, 1, 1, 0x5151);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  unsigned char buf[1500];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n >= 4 ? (buf[3] & 0x0F) : -1;
}

std::string scenario(const std::string& helper, const std::filesystem::path& mtls_dir) {
  if (!sh("ip link set lo up")) return "lo";
  vantrel_daemon_executor::testing::FakeUpstream upstream(
      [](const vantrel_daemon_executor::testing::Bytes& q,
         bool) -> std::optional<vantrel_daemon_executor::testing::Bytes> {
        return vantrel_daemon_executor::testing::make_reply(
            q, {vantrel_daemon_executor::testing::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", mtls_dir.c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", "127.0.0.1:50153", 1);
    ::setenv("VANTREL_DNS_UPSTREAM", "127.0.0.1:5300", 1);
    ::unsetenv("VANTREL_DNS_BIND_ADDR");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(98);
  }
  auto finish = [&](std::string result) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return result;
  };

  // The helper provisions the material; wait for it and for the listener.
  std::optional<mtls::MtlsMaterial> material;
  for (int i = 0; i < 100 && !material; ++i) {
    if (auto m = mtls::load_in(mtls_dir); m && mtls::verify(*m))
      material = *m;
    else
      std::this_thread::sleep_for(100ms);
  }
  if (!material) return finish("the helper provisioned no mTLS material");
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:50153", mtls::client_credentials(*material), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s))
    return finish("no connection to the helper");
  auto stub = pb::PrivilegedService::NewStub(channel);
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
  auto dir = vantrel_test::netns::scratch_dir("vantrel-helper-netns-");
  std::string text = vantrel_test::netns::run_in_child(
      [&] { return ::unshare(CLONE_NEWNET) == 0 ? scenario(helper, dir / "mtls") : "unshare failed"; });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("skipped: the helper test needs root");
    return 77;
  }
  if (!vantrel_platform::tool_exists("nft") || !vantrel_platform::tool_exists("ip") ||
      !sh("unshare -n true")) {
    std::puts("skipped: nft, ip or network namespaces are not available here");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
