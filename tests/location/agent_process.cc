#include "tests/location/agent_process.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/daemon_shared/grpc_unix.h"

extern char** environ;

namespace vantrel_test::location {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string agent_binary() {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/vantrel-location-agent-test-bus";
}

RunResult run_agent(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/vantrel-agent-run-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> argv = {agent_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir}, dir + "/out", dir + "/err");
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
  std::filesystem::remove_all(dir);
  return r;
}

AgentProcess::AgentProcess(std::filesystem::path runtime_dir, std::string bus,
                           std::vector<std::string> extra_env, bool wait_for_socket)
    : runtime_dir_(std::move(runtime_dir)) {
  std::filesystem::create_directories(runtime_dir_);
  std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all);
  socket_ = runtime_dir_ / "vantrel" / "location-agent.sock";
  log_ = runtime_dir_ / ("agent-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".log");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
                                  "VANTREL_TEST_SYSTEM_BUS=" + bus, "VANTREL_LOG=debug"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  pid_ = spawn({agent_binary()}, env, log_.string(), log_.string() + ".err");
  if (!wait_for_socket) return;
  for (int i = 0; i < 500 && !std::filesystem::exists(socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) kill_now();
}

std::string AgentProcess::log() const {
  return slurp(log_) + slurp(log_.string() + ".err");
}

int AgentProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void AgentProcess::kill_now() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool AgentProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::unique_ptr<vantrel_daemon_protobuf::LocationAgentService::Stub> AgentProcess::stub() const {
  auto channel = vantrel_daemon_shared::grpc_unix::checked_unix_channel(socket_);
  if (!channel) return nullptr;
  return vantrel_daemon_protobuf::LocationAgentService::NewStub(*channel);
}

}  // namespace vantrel_test::location
