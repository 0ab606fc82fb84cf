// Helpers for tests and benchmarks that start the real `vantrel` executable: spawning a child
// with a changed environment, and one Xvfb server for the whole test program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel_ui_shell::testing {

using namespace std::chrono_literals;

inline std::string bin(const char* name) {
  // Tests get the folder from ctest; a benchmark finds it beside its own folder of the build.
  if (const char* dir = std::getenv("VANTREL_BIN_DIR")) return std::string(dir) + "/" + name;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / name).string();
}

inline std::optional<std::string> which(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct Child {
  pid_t pid = -1;
  std::string err_path;

  // Waits up to `limit`; the exit status, or nothing when it is still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    // Looks at least once, so a zero limit asks whether it has ended.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string stderr_text() const {
    std::ifstream in(err_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Spawns `argv` with `env_set` added to (and `env_unset` removed from) this process's environment.
// Standard error is kept for stderr_text(); standard output is dropped, or kept there too.
inline std::unique_ptr<Child> spawn(std::vector<std::string> argv, std::vector<std::string> env_set,
                                    std::vector<std::string> env_unset = {}, bool keep_stdout = false) {
  auto child = std::make_unique<Child>();
  child->err_path = (std::filesystem::temp_directory_path() /
                     ("vantrel-app-test-" + std::to_string(getpid()) + "-" + std::to_string(rand()) + ".err"))
                        .string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : env_unset) drop |= key == u;
    for (const auto& s : env_set) drop |= key == s.substr(0, s.find('='));
    if (!drop) env.push_back(entry);
  }
  for (const auto& s : env_set) env.push_back(s);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, child->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A child keeps none of this process's other descriptors: a long-lived one (the display server)
  // would otherwise hold whatever the test runner had open, such as a lock, after the test ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (keep_stdout)
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&child->pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) child->pid = -1;
  return child;
}

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking.
inline int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Whether process `pid` itself holds a socket listening on TCP `port` (in this network namespace).
inline bool listens_on(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (inodes.contains(std::filesystem::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

// Whether process `pid` itself holds a listening socket bound to the Unix path `path` (or to the
// same name in the abstract namespace, as an X server also binds it).
inline bool listens_on_unix(pid_t pid, const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    if (bound == path || bound == "@" + path) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (inodes.contains(std::filesystem::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

// A WebKitWebDriver of this test's own, on a port it listens on itself. Ports worked out from the
// test's pid collided between test programs run side by side: a driver that could not bind its port
// ended, and its test talked to another test's driver ("Maximum number of active sessions").
struct WebDriverProcess {
  std::unique_ptr<Child> child;
  int port = -1;
};

inline WebDriverProcess start_webdriver(const std::string& driver_path, std::vector<std::string> env_set,
                                        std::vector<std::string> env_unset = {}) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int port = free_tcp_port();
    if (port <= 0) continue;
    auto child = spawn({driver_path, "--port=" + std::to_string(port)}, env_set, env_unset);
    if (child->pid <= 0) break;
    // Until it listens, or ends (its port was taken in between); the limit only ends a wait for a
    // driver that hangs.
    for (int i = 0; i < 3000; ++i) {
      if (listens_on(child->pid, port)) return {std::move(child), port};
      if (child->wait_for(0ms).has_value()) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  return {};
}

// One Xvfb server for the tests that need a display.
class Display {
 public:
  static Display* get() {
    static Display* display = []() -> Display* {
      auto xvfb = which("Xvfb");
      if (!xvfb) return nullptr;
      auto* d = new Display;
      for (int n = 90 + getpid() % 100; n < 400; ++n) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (std::filesystem::exists(socket)) continue;
        d->name = ":" + std::to_string(n);
        d->server = spawn({*xvfb, d->name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {});
        // The socket must be this server's own: a server that lost the number to another test
        // program's (an X session picks a free number itself) exits, and that program's socket
        // appears all the same, with its window manager and windows, and taking focus, on it.
        bool own = false;
        for (int i = 0; i < 200 && !own && d->server->pid > 0; ++i) {
          own = listens_on_unix(d->server->pid, socket);
          if (!own && d->server->wait_for(25ms)) break;  // it ended: the number was taken
        }
        if (own) {
          // The display lives as long as the test program; its server goes with it, never outliving it.
          std::atexit([] {
            if (auto* live = get(); live && live->server && live->server->pid > 0)
              kill(live->server->pid, SIGTERM);
          });
          return d;
        }
      }
      return nullptr;
    }();
    return display;
  }
  std::string name;
  std::unique_ptr<Child> server;
};

}  // namespace vantrel_ui_shell::testing
