#include "tests/daemon/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

ChildServerLife::ChildServerLife() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void ChildServerLife::wait_for_sigterm() const {
  int signal = 0;
  sigwait(&set_, &signal);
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
  // Another user's daemon: setpriv changes the user and executes the daemon in the same process.
  std::string setpriv = "/usr/bin/setpriv", reuid, regid, clear = "--clear-groups";
  if (user_) {
    reuid = "--reuid=" + std::to_string(user_->first);
    regid = "--regid=" + std::to_string(user_->second);
    // The daemon's own folders become the user's; the mutual-TLS folder, which a root helper
    // provisions, stays as the helper left it.
    for (const fs::path& dir : {root_->path(), root_->path() / "run", root_->path() / "logs", instance_dir(),
                                fs::path(env_["HOME"])}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (::chown(dir.c_str(), user_->first, user_->second) != 0) continue;
    }
    argv = {setpriv.data(), reuid.data(), regid.data(), clear.data(), binary.data(), nullptr};
  }
  if (!launcher_.empty()) {
    const auto at = std::find(argv.begin(), argv.end(), binary.data());
    std::vector<char*> before;
    for (auto& word : launcher_) before.push_back(word.data());
    argv.insert(at, before.begin(), before.end());
  }
  const std::string& program = user_ ? setpriv : launcher_.empty() ? binary : launcher_.front();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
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

// Whether a TCP connection to "host:port" (an IPv4 address) is accepted.
bool port_answers(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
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
      // Serving once the port accepts, however long the daemon took to get there.
      if (port_answers(env_.at("VANTREL_DAEMON_GRPC_ADDR"))) return true;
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
  // Each channel connects afresh: from gRPC's process-wide pool a channel made after a restart could
  // take the connection to the daemon that ended, and its first call fail with "Broken pipe".
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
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

long DaemonProcess::threads() const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  return -1;
}

long DaemonProcess::descriptors() const {
  if (pid_ <= 0) return -1;
  std::error_code ec;
  long n = 0;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
  if (ec) return -1;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TestUser own_user() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  // Far above any account's range; the pid keeps tests running at once apart.
  const auto id = static_cast<uid_t>(2000000000u + static_cast<unsigned>(::getpid()));
  return {id, static_cast<gid_t>(id)};
}

void with_deadline(grpc::ClientContext& ctx, std::chrono::milliseconds d) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

}  // namespace vantrel_tests
