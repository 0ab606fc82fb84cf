// Helpers for tests and benchmarks that start the real `vantrel` executable: spawning a child
// with a changed environment, and one Xvfb server for the whole test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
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
  if (keep_stdout)
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&child->pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) child->pid = -1;
  return child;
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
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(25ms);
        if (std::filesystem::exists(socket)) return d;
      }
      return nullptr;
    }();
    return display;
  }
  std::string name;
  std::unique_ptr<Child> server;
};

}  // namespace vantrel_ui_shell::testing
