// `make run` as root, in private mount and network namespaces: scripts/run-main starts the real root
// helper and daemon; a profile with a password lock blocks a name; Ctrl-C (SIGINT to the script's
// process group, as a terminal sends it) stops the daemon and leaves the helper running, still
// answering the name NXDOMAIN, and says how to stop it; the next run takes that helper up again, the
// profile is unlocked with its password, and Ctrl-C then stops both. Skips without root, nft or
// namespaces.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/privileged/netns_child.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// scripts/run-main on the build the tests run from, in a process group of its own (as a shell puts a
// foreground job), its output in `log`.
pid_t start_make_run(const fs::path& scratch, const fs::path& log) {
  const char* bin_dir = std::getenv("VANTREL_BIN_DIR");
  const char* source_dir = std::getenv("VANTREL_SOURCE_DIR");
  const fs::path build = fs::path(bin_dir ? bin_dir : "bin").parent_path();
  const fs::path script = fs::path(source_dir ? source_dir : "..") / "scripts" / "run-main";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", (scratch / "instance").c_str(), 1);
    ::setenv("VANTREL_DNS_UPSTREAM", "127.0.0.1:5399", 1);  // nothing there: no name leaves
    ::setenv("VANTREL_OTEL", "0", 1);
    ::setenv("VANTREL_ERROR_REPORTS", "0", 1);
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "VANTREL_DAEMON_SOCK", "VANTREL_MTLS_DIR",
                          "VANTREL_DEV_LOG_DIR", "VANTREL_PRIVILEGED_GRPC_ADDR", "VANTREL_DNS_BIND_ADDR"})
      ::unsetenv(v);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/bin/bash", "bash", script.c_str(), build.c_str(), nullptr);
    _exit(98);
  }
  return pid;
}

// Ctrl-C in the terminal: SIGINT to the whole foreground group; then the script's exit, or -1.
int interrupt(pid_t script, std::chrono::seconds limit = 30s) {
  ::kill(-script, SIGINT);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(script, &status, WNOHANG) == script) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-script, SIGKILL);
  ::waitpid(script, nullptr, 0);
  return -1;
}

std::unique_ptr<pb::ProfileService::Stub> daemon_client(const fs::path& socket, std::chrono::seconds within) {
  auto channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + within)) return nullptr;
  return pb::ProfileService::NewStub(channel);
}

bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0 &&
         read("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

std::string scenario(const fs::path& scratch) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make / private";
  if (!vantrel_test::netns::sh("ip link set lo up")) return "lo";
  for (const char* d : {"home", "run", "instance"}) fs::create_directories(scratch / d);
  const fs::path log = scratch / "make-run.log";
  const fs::path socket = scratch / "run" / "vantrel" / "daemon.sock";
  const fs::path pid_file = scratch / "instance" / "privileged.pid";
  pid_t helper = -1;
  auto finish = [&](std::string r) {
    if (alive(helper)) ::kill(helper, SIGKILL);
    return r.empty() ? r : r + "\n--- make run said:\n" + read(log);
  };

  pid_t script = start_make_run(scratch, log);
  auto client = daemon_client(socket, 30s);
  if (!client) return finish("the daemon of the first run did not serve");
  pb::CreateProfileRequest create;
  create.set_name("locked");
  create.mutable_rules()->add_dns_blocked_domains("blocked.example");
  create.mutable_lock()->mutable_password()->set_password("the password");
  create.mutable_lock()->set_lock_type_set(true);
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    if (auto s = client->CreateProfile(&ctx, create, &created); !s.ok())
      return finish("CreateProfile: " + s.error_message());
  }
  const std::string id = created.profile().id();
  {
    pb::SetProfileEnabledRequest on;
    on.set_id(id);
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    if (!client->SetProfileEnabled(&ctx, on, &r).ok()) return finish("SetProfileEnabled failed");
  }
  // The run starts the daemon once the helper has provisioned the mutual-TLS material, which may be
  // before the helper listens; the daemon then reaches it only with its next try, 10 s on.
  bool blocked = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !blocked;) {
    blocked = vantrel_test::netns::ask("blocked.example") == 3;
    if (blocked || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!blocked) return finish("the locked profile's name was never answered NXDOMAIN");
  helper = std::stoi("0" + read(pid_file));
  client.reset();

  if (interrupt(script) != 0) return finish("the first run did not end after Ctrl-C");
  const std::string said = read(log);
  if (!alive(helper)) return finish("Ctrl-C stopped the helper while a profile is locked");
  if (said.find("a profile is locked, so the root helper keeps running (pid " + std::to_string(helper) +
                ")") == std::string::npos ||
      said.find("kill " + std::to_string(helper)) == std::string::npos)
    return finish("the run did not say that the helper keeps running and how to stop it");
  if (vantrel_test::netns::ask("blocked.example") != 3)
    return finish("after the run ended the locked name is no longer NXDOMAIN");
  if (said.find("could not resolve the installing user") != std::string::npos)
    return finish(
        "the helper warned that it could not tell whose key it provisions, for a daemon run as root");

  // The next run takes the helper up again; unlocked with its password, Ctrl-C then stops both.
  script = start_make_run(scratch, log);
  client = daemon_client(socket, 30s);
  if (!client) return finish("the daemon of the second run did not serve");
  {
    pb::UnlockProfileRequest q;
    q.set_profile_id(id);
    q.mutable_unlock_data()->mutable_password()->set_password("the password");
    pb::UnlockProfileResponse r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    if (auto s = client->UnlockProfile(&ctx, q, &r); !s.ok())
      return finish("UnlockProfile: " + s.error_message());
  }
  client.reset();
  if (read(log).find("using it") == std::string::npos)
    return finish("the second run did not take the helper up");
  if (interrupt(script) != 0) return finish("the second run did not end after Ctrl-C");
  for (int i = 0; i < 100 && alive(helper); ++i) std::this_thread::sleep_for(100ms);
  if (alive(helper)) return finish("with no profile locked, Ctrl-C left the helper running");
  if (fs::exists(pid_file)) return finish("the helper's pid file stayed behind");
  return finish("");
}

}  // namespace

TEST(MakeRunNetns, CtrlCLeavesTheHelperRunningWhileAProfileIsLockedAndStopsItOtherwise) {
  std::string text =
      vantrel_test::netns::run_in_namespaces(CLONE_NEWNS | CLONE_NEWNET, "vantrel-make-run-netns-", scenario);
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ(text, "ok");
}

int main(int argc, char** argv) {
  return vantrel_test::netns::run_tests_as_root(argc, argv, "make run namespace test",
                                                {"nft", "ip", "setsid"}, "-n -m");
}
