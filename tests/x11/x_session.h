// A private X display for tests: Xvfb on a display number of its own choosing, openbox as the EWMH
// window manager, test windows in processes of their own, and xdotool to move focus and make input.
// Everything started is ended when the session goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef VANTREL_TEST_X11_WINDOW
#error "VANTREL_TEST_X11_WINDOW names the test window program"
#endif

namespace vantrel_test::x11 {

inline std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    auto candidate = std::filesystem::path(p.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

class XSession {
 public:
  struct Window {
    pid_t pid = 0;
    std::uint32_t id = 0;
    int input_fd = -1;
    void retitle(const std::string& title) const {
      const std::string line = title + "\n";
      (void)!write(input_fd, line.data(), line.size());
    }
  };

  // Which program a session needs is not installed here (a reason to skip a test, where a session
  // that does not start with everything installed is a failure).
  static std::optional<std::string> missing_tool() {
    for (const char* tool : {"Xvfb", "openbox", "xdotool"})
      if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup-deps)";
    return std::nullopt;
  }

  // A display with a window manager. On a loaded machine with many sessions starting at once,
  // openbox has been seen to exit at start with status 1 (once in hundreds of starts); a session
  // whose window manager ended so is started afresh, twice at most.
  static std::expected<std::unique_ptr<XSession>, std::string> start(bool with_window_manager = true) {
    if (auto missing = missing_tool()) return std::unexpected(*missing);
    if (!with_window_manager) return start_once(false);
    auto started = start_once();
    for (int again = 0; again < 2 && !started && started.error().rfind(kWmExited, 0) == 0; ++again)
      started = start_once();
    return started;
  }

 private:
  static constexpr std::string_view kWmExited = "openbox exited before it took over the display";

  static std::expected<std::unique_ptr<XSession>, std::string> start_once(bool with_window_manager = true) {
    auto s = std::unique_ptr<XSession>(new XSession);
    int fds[2];
    if (pipe(fds) != 0) return std::unexpected("pipe failed");
    const std::string fd_text = std::to_string(fds[1]);
    // No GLX: nothing here draws with OpenGL, and its software renderer's start-up inside Xvfb can
    // hold the server's first client for minutes on a loaded machine. No reset: without a window
    // manager, the server would reset each time its last client left, and refuse whoever connects
    // meanwhile.
    const pid_t xvfb = s->spawn({"Xvfb", "-displayfd", fd_text, "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-extension", "GLX", "-noreset"},
                                false, -1, fds[1]);
    close(fds[1]);
    if (xvfb <= 0) return std::unexpected("Xvfb could not be started");
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10'000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) return std::unexpected("Xvfb did not report its display");
    s->display_ = ":" + number;
    s->server_ = xvfb;
    if (!with_window_manager) return s;
    const pid_t wm = s->spawn({"openbox", "--sm-disable"}, true);
    if (wm <= 0) return std::unexpected("openbox could not be started");
    if (auto why = s->wait_for_window_manager(wm)) return std::unexpected(*why);
    return s;
  }

 public:
  ~XSession() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) kill(*it, SIGTERM);
    for (pid_t pid : children_) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    for (const auto& w : windows_) close(w.input_fd);
  }

  const std::string& display() const { return display_; }

  // Kills the X server at once, as a crash or a logout would end it; its clients lose the display.
  void kill_server() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    // The display's number stays this session's: a live lock of this process keeps another test's
    // server (which takes the first free number) from it until restart_server.
    if (FILE* lock = std::fopen(("/tmp/.X" + display_.substr(1) + "-lock").c_str(), "w")) {
      std::fprintf(lock, "%10d\n", static_cast<int>(getpid()));
      std::fclose(lock);
    }
  }
  // A new X server (and window manager) on the same display, once the last one has gone.
  std::optional<std::string> restart_server() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) kill(*it, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    children_.clear();
    for (const auto& w : windows_) close(w.input_fd);
    windows_.clear();
    const std::string number = display_.substr(1);
    std::error_code ec;
    std::filesystem::remove("/tmp/.X" + number + "-lock", ec);
    std::filesystem::remove("/tmp/.X11-unix/X" + number, ec);
    server_ = spawn({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-extension", "GLX",
                     "-noreset"},
                    false);
    if (server_ <= 0) return "Xvfb could not be started again";
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      const bool up = !xcb_connection_has_error(c);
      xcb_disconnect(c);
      if (up) break;
      if (std::chrono::steady_clock::now() >= until) return "Xvfb did not come back";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // As at start, a window manager that exited at once is started afresh, twice at most.
    std::optional<std::string> why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const pid_t wm = spawn({"openbox", "--sm-disable"}, true);
      if (wm <= 0) return "openbox could not be started";
      why = wait_for_window_manager(wm);
      if (!why || why->rfind(kWmExited, 0) != 0) break;
    }
    return why;
  }

  // A window titled `title` of class `cls` in a new process, once the window manager shows it.
  std::optional<Window> open_window(const std::string& title, const std::string& cls) {
    return open_window_of(VANTREL_TEST_X11_WINDOW, title, cls);
  }
  // The same from another copy of the window program (another executable), with `extra` arguments
  // ("--no-pid": a window that claims no pid).
  std::optional<Window> open_window_of(const std::string& program, const std::string& title,
                                       const std::string& cls, const std::vector<std::string>& extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
    std::vector<std::string> argv{program, title, cls};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(argv, true, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    if (pid <= 0) return std::nullopt;
    // The program prints its window's id once the window exists; a toolkit starting on a loaded
    // machine (or under a sanitizer) can take far longer than usual. It ends the wait by printing
    // the id or by exiting (the pipe's end).
    std::string id;
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    pollfd p{out[0], POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      id += c;
    }
    close(out[0]);
    if (id.empty()) return std::nullopt;
    Window w{pid, static_cast<std::uint32_t>(std::stoul(id)), in[1]};
    windows_.push_back(w);
    // Mapped and managed: xdotool can then activate it.
    const auto shown_by = std::chrono::steady_clock::now() + kStartLimit;
    for (int i = 0; std::chrono::steady_clock::now() < shown_by; ++i) {
      // xdotool's exit status is not reliable here; what it prints is.
      if (output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).find(id) !=
          std::string::npos)
        return w;
      // A window mapped while the window manager was still starting can stay unmanaged: map it again.
      if (i % 20 == 19) run({"xdotool", "windowunmap", "--sync", id}), run({"xdotool", "windowmap", id});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  bool activate(std::uint32_t id) { return run({"xdotool", "windowactivate", "--sync", std::to_string(id)}); }
  // Input as a user makes it: a small pointer move.
  bool input() { return run({"xdotool", "mousemove_relative", "--", "3", "3"}); }

  // What a command against the display prints on its standard output.
  std::string output(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = spawn(argv, true, -1, out[1], false);
    close(out[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + kCommandLimit;
    pollfd p{out[0], POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid > 0) reap_within(pid, status, until);
    return text;
  }

  // Runs a command against the display and answers whether it exited with 0 within the command
  // limit (xdotool's --sync waits for an event that, on a loaded machine, may never come).
  bool run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv, true, -1, -1, false);
    if (pid <= 0) return false;
    int status = 0;
    if (!reap_within(pid, status, std::chrono::steady_clock::now() + kCommandLimit)) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  XSession() = default;

  pid_t spawn(const std::vector<std::string>& argv, bool with_display, int in_fd = -1, int out_fd = -1,
              bool keep = true) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (with_display) setenv("DISPLAY", display_.c_str(), 1);
      int devnull = open("/dev/null", O_RDWR);
      dup2(in_fd >= 0 ? in_fd : devnull, 0);
      if (out_fd >= 0 && argv[0] != "Xvfb")
        dup2(out_fd, 1);
      else
        dup2(devnull, 1);
      dup2(devnull, 2);
      if (argv[0] == "Xvfb" && out_fd >= 0) {
        // -displayfd names this descriptor: keep it open across exec.
        fcntl(out_fd, F_SETFD, 0);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (keep) children_.push_back(pid);
    return pid;
  }

  static constexpr std::chrono::seconds kCommandLimit{10};
  // How long a program of the session (the window manager, a test window) may take to start. Only a
  // program that never starts reaches it: the waits end as soon as the program is up or has exited.
  static constexpr std::chrono::seconds kStartLimit{120};

  // Waits for `pid` until `until`; past it the command is killed and reaped, and the answer is false.
  static bool reap_within(pid_t pid, int& status, std::chrono::steady_clock::time_point until) {
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits until the window manager `wm` has taken over the display (it names its check window on the
  // root). Answers why not when it exits first or does not manage it within the start limit.
  std::optional<std::string> wait_for_window_manager(pid_t wm) {
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      bool ok = false;
      if (!xcb_connection_has_error(c)) {
        auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 24, "_NET_SUPPORTING_WM_CHECK"), nullptr);
        if (atom) {
          xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
          auto prop = xcb_get_property_reply(
              c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
          ok = prop && xcb_get_property_value_length(prop) == 4;
          free(prop);
          free(atom);
        }
      }
      xcb_disconnect(c);
      if (ok) return std::nullopt;
      int status = 0;
      if (waitpid(wm, &status, WNOHANG) == wm)
        return std::string(kWmExited) + " (" +
               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               ")";
      if (std::chrono::steady_clock::now() >= until)
        return "openbox did not take over the display within " + std::to_string(kStartLimit.count()) + " s";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string display_;
  pid_t server_ = -1;
  std::vector<pid_t> children_;
  std::vector<Window> windows_;
};

}  // namespace vantrel_test::x11
