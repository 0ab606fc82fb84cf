#include "tests/daemon/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel_tests {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-daemon-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? fs::path(made) : fs::path(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string daemon_binary_dir() {
  if (const char* dir = std::getenv("VANTREL_BIN_DIR")) return dir;
  // The programs of the build tree this test or benchmark belongs to: its root (the folder holding
  // CMakeCache.txt) has them in bin/, wherever the caller runs from.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = self.parent_path(); dir.has_relative_path(); dir = dir.parent_path())
      if (fs::exists(dir / "CMakeCache.txt", ec)) return (dir / "bin").string();
  }
  return "bin";
}

std::string daemon_binary() {
  return daemon_binary_dir() + "/vantrel-daemon-server";
}

DaemonProcess::DaemonProcess(std::shared_ptr<TempDir> root)
    : root_(root ? std::move(root) : std::make_shared<TempDir>()) {
  fs::create_directories(root_->path() / "run");
  fs::create_directories(root_->path() / "logs");
  env_["VANTREL_DAEMON_INSTANCE_DIR"] = instance_dir().string();
  env_["VANTREL_DAEMON_SOCK"] = socket_path().string();
  env_["VANTREL_DAEMON_EXECUTOR"] = "test";
  env_["VANTREL_MTLS_DIR"] = mtls_dir().string();
  env_["VANTREL_DEV_LOG_DIR"] = (root_->path() / "logs").string();
  env_["VANTREL_LOG"] = "debug";
  env_["XDG_RUNTIME_DIR"] = (root_->path() / "run").string();
  env_["HOME"] = (root_->path() / "home").string();
  // Nothing leaves the machine from a test daemon.
  env_["VANTREL_OTEL"] = "0";
  env_["VANTREL_ERROR_REPORTS"] = "0";
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) kill_now();
}

void DaemonProcess::spawn() {
  console_path_ = root_->path() / ("console-" + std::to_string(++starts_) + ".log");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && (env_.count(entry.substr(0, eq)) || unset_.count(entry.substr(0, eq))))
      continue;
    env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = binary_.empty() ? daemon_binary() : daemon_binary_dir() + "/" + binary_;
  std::vector<char*> argv{binary.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
}

namespace {
bool socket_answers(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool DaemonProcess::start(std::chrono::milliseconds timeout) {
  spawn();
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool tcp = env_.count("VANTREL_DAEMON_GRPC_ADDR") > 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (tcp) {
      if (output().find("starting VantrelDaemon gRPC listener") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      }
    } else if (socket_answers(socket_path())) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::optional<int> DaemonProcess::terminate(std::chrono::milliseconds timeout) {
  return stop_with(SIGTERM, timeout);
}

std::optional<int> DaemonProcess::stop_with(int signal_number, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal_number);
  auto code = wait_exit(timeout);
  if (!code) kill_now();
  return code;
}

void DaemonProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string DaemonProcess::console() const {
  std::string out;
  for (int i = 1; i <= starts_; ++i)
    out += read_all(root_->path() / ("console-" + std::to_string(i) + ".log"));
  return out;
}

std::string DaemonProcess::output() const {
  std::string out = console();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_->path() / "logs", ec)) out += read_all(entry.path());
  return out;
}

std::shared_ptr<grpc::Channel> DaemonProcess::channel() const {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 << 20);
  return grpc::CreateCustomChannel("unix:" + socket_path().string(), grpc::InsecureChannelCredentials(),
                                   args);
}

std::unique_ptr<vantrel_daemon_protobuf::ProfileService::Stub> DaemonProcess::client() const {
  return vantrel_daemon_protobuf::ProfileService::NewStub(channel());
}

long DaemonProcess::rss_kb() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

void with_deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

}  // namespace vantrel_tests
