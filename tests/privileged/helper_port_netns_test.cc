// The helper executable when another process holds its port first (as a user could after a crash
// of the helper): it stays up, logs who holds the port, keeps retrying, and serves once the port is
// free. Runs in a private network namespace as root; skips with 77 otherwise.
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "privileged.grpc.pb.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace pb = vantrel_daemon_protobuf;
namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 50163;

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A listening socket on 127.0.0.1:kPort, or -1.
int hold_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string scenario(const std::string& helper, const std::filesystem::path& dir) {
  if (!sh("ip link set lo up")) return "lo";
  int held = hold_port();
  if (held < 0) return "could not hold the port";
  auto log = dir / "helper.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", (dir / "mtls").c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", ("127.0.0.1:" + std::to_string(kPort)).c_str(), 1);
    ::setenv("VANTREL_DNS_UPSTREAM", "127.0.0.1:5300", 1);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(98);
  }
  auto finish = [&](std::string result) {
    if (held >= 0) ::close(held);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return result;
  };
  // Two attempts (at once and after 1 s), both logged with the holder; the helper stays up.
  std::string me = "pid " + std::to_string(::getpid());
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = read_file(log);
    size_t first = text.find("the PrivilegedService port is taken");
    if (first != std::string::npos &&
        text.find("the PrivilegedService port is taken", first + 1) != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  if (text.find("the PrivilegedService port is taken") == std::string::npos)
    return finish("no log line about the taken port: " + text);
  if (text.find(me) == std::string::npos) return finish("the log line does not name the holder: " + text);
  if (text.find(std::to_string(kPort)) == std::string::npos)
    return finish("the log line does not name the port");
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != 0) {
    pid = -1;
    return finish("the helper exited while its port was taken: " + text);
  }

  // The port is freed: the helper serves on its next attempt (at most a few seconds later).
  ::close(held);
  held = -1;
  auto material = mtls::load_in(dir / "mtls");
  if (!material) return finish("no mTLS material");
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(kPort),
                                           mtls::client_credentials(*material), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 15s))
    return finish("the helper did not serve once the port was free");
  auto stub = pb::PrivilegedService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::PingPrivilegedResponse pong;
  if (!stub->Ping(&ctx, {}, &pong).ok() || pong.message() != "pong") return finish("Ping failed");
  return finish("");
}

}  // namespace

TEST(HelperPortNetns, KeepsRetryingWhileItsPortIsTakenAndServesOnceFree) {
  std::string helper = std::string(std::getenv("VANTREL_BIN_DIR") ? std::getenv("VANTREL_BIN_DIR") : "bin") +
                       "/vantrel-privileged-server";
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-helper-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t a = ::fork();
  if (a == 0) {
    std::string r = ::unshare(CLONE_NEWNET) == 0 ? scenario(helper, dir) : "unshare failed";
    if (r.empty()) r = "ok";
    (void)!::write(result[1], r.data(), r.size());
    _exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::waitpid(a, nullptr, 0);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("skipped: the helper test needs root");
    return 77;
  }
  if (!sh("unshare -n true") || !sh("command -v ip")) {
    std::puts("skipped: ip or network namespaces are not available here");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
