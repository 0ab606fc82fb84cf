// The helper whose port is taken, end to end in a private network namespace: a first helper
// raises the kill switch and crashes; an unprivileged process takes the helper's port; the
// restarted helper keeps the kill switch, logs who holds the port, keeps retrying, and serves once
// the port is free. Needs root, nft and network namespaces; skips with 77 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"
#include "tests/privileged/netns_child.h"

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
namespace fake = vantrel_test::dns_upstream;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGrpcAddr = "127.0.0.1:50173";
constexpr int kGrpcPort = 50173;
constexpr uid_t kUser = 65534;

using vantrel_test::netns::sh;
using vantrel_test::netns::stop;

bool kill_switch_up() {
  return sh("nft list table inet vantrel");
}

pid_t start_helper(const std::string& helper, const std::filesystem::path& mtls_dir,
                   const std::filesystem::path& log) {
  return vantrel_test::netns::start_helper(
      {.mtls_dir = mtls_dir, .grpc_addr = kGrpcAddr, .log = log, .binary = helper});
}

std::unique_ptr<pb::PrivilegedService::Stub> connect(const std::filesystem::path& mtls_dir,
                                                     std::chrono::seconds within) {
  auto material = vantrel_test::netns::wait_for_material(mtls_dir);
  if (!material) return nullptr;
  return vantrel_test::netns::connect_helper(*material, kGrpcAddr, within);
}

std::unique_ptr<grpc::ClientContext> ctx() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + 20s);
  return c;
}

// An unprivileged process listening on the helper's port until the write end of `release` closes.
pid_t hold_port(int ready_w, const int release[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(release[1]);
    char c = 'f';
    if (::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;  // the crashed helper's connections may linger in TIME_WAIT on the port
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kGrpcPort);
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0) c = 'h';
    }
    (void)!::write(ready_w, &c, 1);
    (void)!::read(release[0], &c, 1);
    _exit(0);
  }
  return pid;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#define CHECK(cond, what)                  \
  do {                                     \
    if (!(cond)) return std::string(what); \
  } while (0)

std::string scenario(const std::string& helper, const std::filesystem::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  fake::FakeUpstream upstream(
      [](const fake::Bytes& q, bool) -> std::optional<fake::Bytes> {
        return fake::make_reply(q, {fake::a_record("192.0.2.1")});
      },
      "127.0.0.1", 5300);
  auto mtls_dir = dir / "mtls";

  // A first helper raises the kill switch and then dies without restoring anything.
  pid_t first = start_helper(helper, mtls_dir, dir / "first.log");
  {
    auto stub = connect(mtls_dir, 10s);
    if (!stub) {
      stop(first);
      return "no connection to the first helper";
    }
    pb::BlockInternetResponse blocked;
    bool ok = stub->BlockInternet(ctx().get(), {}, &blocked).ok() && blocked.ok();
    stop(first);
    CHECK(ok, "BlockInternet: " + blocked.message());
  }
  CHECK(kill_switch_up(), "the kill switch went with the crashed helper");

  // The user takes the port before the helper is back.
  int ready[2], release[2];
  // Close-on-exec, so the helper started next holds no end of them.
  CHECK(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0, "pipe");
  pid_t holder = hold_port(ready[1], release);
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  if (c != 'h') {
    stop(holder);
    return "the unprivileged process could not take the port";
  }

  pid_t second = start_helper(helper, mtls_dir, dir / "second.log");
  struct Reap {
    pid_t& a;
    pid_t& b;
    ~Reap() {
      stop(a);
      stop(b);
    }
  } reap{second, holder};
  std::this_thread::sleep_for(4s);  // the first retries come after 1 s and 2 s more
  CHECK(::waitpid(second, nullptr, WNOHANG) == 0, "the helper exited while its port was taken");
  CHECK(kill_switch_up(), "the helper dropped the kill switch while its port was taken");
  std::string log = read_file(dir / "second.log");
  CHECK(log.find("port is taken") != std::string::npos, "no log line about the taken port:\n" + log);
  CHECK(log.find(std::to_string(kGrpcPort)) != std::string::npos, "the log line does not name the port");
  CHECK(log.find("pid " + std::to_string(holder)) != std::string::npos,
        "the log line does not name the holder:\n" + log);

  // The port comes free: the helper serves within its back-off and holds the switch it adopted.
  ::close(release[1]);
  ::waitpid(holder, nullptr, 0);
  holder = -1;
  auto stub = connect(mtls_dir, 40s);
  CHECK(stub, "the helper did not serve once its port was free");
  pb::PingPrivilegedRequest ping;
  pb::PingPrivilegedResponse pong;
  CHECK(stub->Ping(ctx().get(), ping, &pong).ok(), "Ping");
  CHECK(kill_switch_up(), "the kill switch was not kept");
  pb::UnblockInternetResponse unblocked;
  CHECK(stub->UnblockInternet(ctx().get(), {}, &unblocked).ok() && unblocked.ok(), "UnblockInternet");
  CHECK(!kill_switch_up(), "the adopted kill switch could not be lowered");
  ::kill(second, SIGTERM);
  int st = 0;
  ::waitpid(second, &st, 0);
  second = -1;
  CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the helper did not exit 0 on SIGTERM");
  return "";
}

}  // namespace

TEST(HelperPortNetns, ATakenPortIsRetriedWhileTheKillSwitchHolds) {
  std::string helper = vantrel_test::netns::helper_binary();
  EXPECT_EQ(vantrel_test::netns::run_in_namespaces(
                CLONE_NEWNET, "vantrel-helper-port-",
                [&](const std::filesystem::path& dir) { return scenario(helper, dir); }),
            "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "helper test", {"nft", "ip"});
}
