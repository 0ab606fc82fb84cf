// The helper's thread count, counted from /proc/<pid>/task: after start, after policy pushes and
// while it answers queries, it stays bounded by its DNS workers plus a fixed set (its runtime, its
// blocking pool and gRPC's own threads), however many cores the machine has. Needs root and network
// namespaces; skips with 77 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "privileged.grpc.pb.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/privileged/netns_child.h"

namespace pb = vantrel_daemon_protobuf;
namespace dm = vantrel_privileged::dns_message;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

// Threads besides the DNS workers: the main thread, the address-learning thread, the runtime's two
// workers, its four blocking threads, and gRPC's own (two event-engine threads, two callback
// threads, two timer threads, its timer manager and two executors), with a little room.
constexpr size_t kFixedThreads = 20;

// Thread names of `pid` with their counts (trailing digits dropped: "dns-w0" counts as "dns-w").
std::map<std::string, size_t> threads_of(pid_t pid) {
  std::map<std::string, size_t> names;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
    ++names[name];
  }
  return names;
}

std::string bounded(pid_t pid, const std::string& when) {
  auto names = threads_of(pid);
  size_t total = 0;
  std::string listing;
  for (const auto& [name, n] : names) {
    total += n;
    listing += " " + name + "=" + std::to_string(n);
  }
  size_t workers = names.count("dns-w") ? names["dns-w"] : 0;
  if (workers > 4 || total > workers + kFixedThreads)
    return when + ": " + std::to_string(total) + " threads for " + std::to_string(workers) +
           " DNS workers:" + listing;
  return "";
}

// Sends `count` queries for a blocked name to 127.0.0.1:53 and reads the answers back.
bool ask_blocked(int count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  bool all = true;
  for (int i = 0; i < count && all; ++i) {
    auto q = *dm::build_query("blocked.example", 1, 1, static_cast<std::uint16_t>(i));
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    unsigned char buf[512];
    all = ::recv(fd, buf, sizeof buf, 0) >= 4 && (buf[3] & 0x0F) == 3;
  }
  ::close(fd);
  return all;
}

std::string scenario(const std::string& helper, const std::filesystem::path& mtls_dir) {
  if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "lo";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", mtls_dir.c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", "127.0.0.1:50153", 1);
    ::setenv("VANTREL_DNS_UPSTREAM", "127.0.0.1:5300", 1);
    ::unsetenv("VANTREL_DNS_BIND_ADDR");
    // Its own state folder: names an installed helper keeps on this machine are not this test's.
    ::setenv("VANTREL_HELPER_STATE_DIR",
             (std::filesystem::absolute(mtls_dir).parent_path() / "helper-state").c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(98);
  }
  auto finish = [&](std::string result) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return result;
  };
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
  if (auto r = bounded(pid, "after start"); !r.empty()) return finish(r);

  pb::EnsureDnsProxyResponse ensured;
  if (!stub->EnsureDnsProxy(ctx().get(), {}, &ensured).ok() || !ensured.running())
    return finish("EnsureDnsProxy: " + ensured.message());
  pb::ApplyDnsPolicyRequest policy;
  policy.add_dns_blocked_pipes("blocked.example|other.example");
  for (int i = 0; i < 5; ++i) {
    pb::ApplyDnsPolicyResponse applied;
    if (!stub->ApplyDnsPolicy(ctx().get(), policy, &applied).ok() || !applied.ok())
      return finish("ApplyDnsPolicy");
  }
  if (auto r = bounded(pid, "after pushes"); !r.empty()) return finish(r);

  std::thread load([] { ask_blocked(2000); });
  bool answered = ask_blocked(200);
  std::string under_load = bounded(pid, "under load");
  load.join();
  if (!answered) return finish("a blocked name was not answered NXDOMAIN");
  return finish(under_load);
}

}  // namespace

TEST(HelperThreads, BoundedByTheDnsWorkersNotTheMachinesCores) {
  std::string helper = vantrel_test::netns::helper_binary();
  auto dir = vantrel_test::netns::scratch_dir("vantrel-helper-threads-");
  std::string text = vantrel_test::netns::run_in_child(
      [&] { return ::unshare(CLONE_NEWNET) == 0 ? scenario(helper, dir / "mtls") : "unshare failed"; });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("skipped: the helper thread test needs root");
    return 77;
  }
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    std::puts("skipped: network namespaces are not available here");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
