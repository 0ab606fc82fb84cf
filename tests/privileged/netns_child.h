// What the namespace tests share: where the built root helper is, a private scratch folder, running a
// scenario in a forked child inside namespaces of its own (its verdict comes back through a pipe),
// starting and stopping the helper there, reaching it over mutual TLS, asking its DNS proxy, and the
// skip rules of their `main`. The child may leave its namespaces, drop privileges or be killed
// half-way; the parent only reads its verdict text ("ok" when the scenario returned nothing).
#pragma once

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
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/tool.h"
#include "privileged.grpc.pb.h"
#include "privileged/dns_proxy/dns_message.h"
#include "shared/daemon_shared/mtls_provision.h"

namespace vantrel_test::netns {

// Runs a shell command, its output discarded; true when it exited with 0.
inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The built root helper (or the build named `file`): $VANTREL_BIN_DIR/<file>, else bin/ under the
// working folder.
inline std::string helper_binary(std::string_view file = "vantrel-privileged-server") {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + std::string(file);
}

// A fresh owner-only folder under the temporary directory, named `prefix` plus this process's id.
inline std::filesystem::path scratch_dir(std::string_view prefix) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// Runs `scenario` in a forked child and returns what it reported: "ok" for an empty answer, else its
// text; "pipe failed" when no child could be set up.
inline std::string run_in_child(const std::function<std::string()>& scenario) {
  int result[2];
  if (::pipe(result) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string r = scenario();
    if (r.empty()) r = "ok";
    (void)!::write(result[1], r.data(), r.size());
    _exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// `scenario` in a child that first enters new namespaces (`flags`, CLONE_NEWNET and the like), given a
// scratch folder named `prefix` that is removed afterwards; its verdict.
inline std::string run_in_namespaces(
    int flags, std::string_view prefix,
    const std::function<std::string(const std::filesystem::path&)>& scenario) {
  auto dir = scratch_dir(prefix);
  std::string text =
      run_in_child([&] { return ::unshare(flags) == 0 ? scenario(dir) : std::string("unshare failed"); });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return text;
}

// The `main` of a namespace test: skips (77) unless run as root with every tool of `tools` and the
// namespaces `unshare <options>` makes, then runs the tests. `what` names the test in the skip line.
inline int run_tests_as_root(int argc, char** argv, std::string_view what,
                             std::initializer_list<const char*> tools,
                             std::string_view unshare_options = "-n") {
  if (::geteuid() != 0) {
    std::printf("skipped: the %.*s needs root\n", static_cast<int>(what.size()), what.data());
    return 77;
  }
  for (const char* tool : tools) {
    if (!vantrel_platform::tool_exists(tool)) {
      std::printf("skipped: %s is not available here\n", tool);
      return 77;
    }
  }
  if (!sh("unshare " + std::string(unshare_options) + " true")) {
    std::puts("skipped: these namespaces are not available here");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// How to start the root helper in the child's namespace.
struct HelperStart {
  std::filesystem::path mtls_dir;  // where it provisions (and the tests read) the material
  std::string grpc_addr;           // VANTREL_PRIVILEGED_GRPC_ADDR, e.g. "127.0.0.1:50153"
  std::filesystem::path log;       // stdout and stderr appended here; empty: discarded
  std::string binary = helper_binary();
  std::string upstream = "127.0.0.1:5300";          // VANTREL_DNS_UPSTREAM
  std::optional<std::filesystem::path> clock_file;  // VANTREL_TEST_CLOCK_FILE (the test-clock build)
  // VANTREL_HELPER_STATE_DIR; empty: "helper-state" beside the mTLS folder, so that no test's helper
  // keeps anything in the machine's own state folder.
  std::filesystem::path state_dir;
};

// Forks and executes the helper; its process id.
inline pid_t start_helper(const HelperStart& start) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VANTREL_MTLS_DIR", start.mtls_dir.c_str(), 1);
    ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", start.grpc_addr.c_str(), 1);
    ::setenv("VANTREL_DNS_UPSTREAM", start.upstream.c_str(), 1);
    ::setenv("VANTREL_OTEL", "0", 1);
    ::setenv("VANTREL_ERROR_REPORTS", "0", 1);
    ::unsetenv("VANTREL_DNS_BIND_ADDR");
    if (start.clock_file) ::setenv("VANTREL_TEST_CLOCK_FILE", start.clock_file->c_str(), 1);
    const auto state_dir = start.state_dir.empty()
                               ? std::filesystem::absolute(start.mtls_dir).parent_path() / "helper-state"
                               : start.state_dir;
    ::setenv("VANTREL_HELPER_STATE_DIR", state_dir.c_str(), 1);
    int out = start.log.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                : ::open(start.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(start.binary.c_str(), start.binary.c_str(), nullptr);
    _exit(98);
  }
  return pid;
}

// Sends `sig` and reaps the process; `pid` becomes -1. Nothing for a process already stopped.
inline void stop(pid_t& pid, int sig = SIGKILL) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The material the helper provisioned in `dir`, once it is complete and verifies (10 s at most).
inline std::optional<vantrel_daemon_shared::mtls_provision::MtlsMaterial> wait_for_material(
    const std::filesystem::path& dir) {
  namespace mtls = vantrel_daemon_shared::mtls_provision;
  for (int i = 0; i < 100; ++i) {
    if (auto m = mtls::load_in(dir); m && mtls::verify(*m)) return *m;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Whether something accepts TCP connections on `addr` ("127.0.0.1:50173") within `limit`. A plain
// connect, so that a process which must not start gRPC can wait for the helper's listener before it
// starts a client whose first call would otherwise wait for its next retry.
inline bool wait_for_listener(const std::string& addr, std::chrono::milliseconds limit) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A PrivilegedService stub over the client share of `material`, connected to `addr` within `within`;
// null when it does not connect. Reconnects fast (a test may wait for a listener that comes late).
inline std::unique_ptr<vantrel_daemon_protobuf::PrivilegedService::Stub> connect_helper(
    const vantrel_daemon_shared::mtls_provision::MtlsMaterial& material, const std::string& addr,
    std::chrono::milliseconds within) {
  namespace mtls = vantrel_daemon_shared::mtls_provision;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  auto channel = grpc::CreateCustomChannel(addr, mtls::client_credentials(material), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + within)) return nullptr;
  return vantrel_daemon_protobuf::PrivilegedService::NewStub(channel);
}

// One UDP query for `name` (type A) to the proxy on 127.0.0.1:53, waiting `limit` at most: the
// answer's RCODE, or -1 without one.
inline int ask(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(1)) {
  auto q = *vantrel_privileged::dns_message::build_query(name, 1, 1, 0x4e4e);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(limit.count()), 0};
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

}  // namespace vantrel_test::netns
