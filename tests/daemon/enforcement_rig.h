// What the end-to-end enforcement test and benchmark share: the built root helper started in the
// current network namespace in front of a fake upstream on 127.0.0.1:5300, queries to its proxy on
// 127.0.0.1:53, and profiles made and switched through the daemon's ProfileService.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "daemon/executor/dns_message.h"
#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_child.h"

namespace vantrel_tests::enforcement {

namespace pb = vantrel_daemon_protobuf;
namespace dm = vantrel_daemon_executor::dns_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kHelperGrpc = "127.0.0.1:50173";

inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// One UDP query to the proxy on 127.0.0.1:53, bounded by 1 s: the RCODE, or -1 without an answer.
inline int ask(const std::string& name) {
  auto q = *dm::build_query(name, 1, 1, 0x4e4e);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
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

// Polls `check` every 20 ms until it holds or `limit` passes; the time it took, or nothing.
inline std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit,
                                                       const std::function<bool()>& check) {
  const auto began = Clock::now();
  while (Clock::now() - began < limit) {
    if (check()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

inline pid_t start_helper(const std::filesystem::path& mtls_dir, const std::filesystem::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", mtls_dir.c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", kHelperGrpc, 1);
    ::setenv("VANTREL_DNS_UPSTREAM", "127.0.0.1:5300", 1);
    ::setenv("VANTREL_OTEL", "0", 1);
    ::setenv("VANTREL_ERROR_REPORTS", "0", 1);
    ::unsetenv("VANTREL_DNS_BIND_ADDR");
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string helper = vantrel_test::netns::helper_binary();
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(98);
  }
  return pid;
}

inline void stop(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

inline std::string profile_with(vantrel_tests::DaemonProcess& daemon,
                                const std::function<void(pb::Rules&)>& rules) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::CreateProfileRequest q;
  q.set_name("End to end");
  q.set_priority(3);
  rules(*q.mutable_rules());
  pb::ProfileResponse r;
  if (!client->CreateProfile(&ctx, q, &r).ok()) return "";
  return r.profile().id();
}

inline bool set_enabled(vantrel_tests::DaemonProcess& daemon, const std::string& id, bool enabled) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::SetProfileEnabledRequest q;
  q.set_id(id);
  q.set_enabled(enabled);
  pb::SetProfileEnabledResponse r;
  return client->SetProfileEnabled(&ctx, q, &r).ok();
}

// A daemon with the real executor, reaching the helper started by `start_helper`.
inline void use_real_executor(vantrel_tests::DaemonProcess& daemon, const std::filesystem::path& mtls_dir) {
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_MTLS_DIR", mtls_dir.string());
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", std::string("https://") + kHelperGrpc);
}

}  // namespace vantrel_tests::enforcement
