// A session bus of a test's own, as dbus-run-session makes one: the accessibility bus launcher and
// registry of at-spi2-core start on demand from it. Ended when it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/x11/x_session.h"

namespace vantrel_test::x11 {

class SessionBus {
 public:
  static std::expected<std::unique_ptr<SessionBus>, std::string> start() {
    if (!on_path("dbus-daemon")) return std::unexpected("dbus-daemon is not installed");
    if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
      return std::unexpected("at-spi2-core is not installed (scripts/setup-deps)");
    // A runtime folder of its own: the accessibility bus launcher puts its socket there, and two
    // tests sharing one would take each other's bus.
    char tmpl[] = "/tmp/vantrel-session-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return std::unexpected("mkdtemp failed");
    const std::string runtime_dir = tmpl;
    int out[2];
    if (pipe(out) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string address;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10'000) > 0) {
      char c;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      address += c;
    }
    close(out[0]);
    auto bus = std::unique_ptr<SessionBus>(new SessionBus(pid, runtime_dir));
    if (address.empty()) return std::unexpected("dbus-daemon did not report its address");
    bus->address_ = address;
    return bus;
  }
  ~SessionBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir_, ec);
  }
  const std::string& address() const { return address_; }

 private:
  SessionBus(pid_t pid, std::string runtime_dir) : pid_(pid), runtime_dir_(std::move(runtime_dir)) {}
  pid_t pid_;
  std::string runtime_dir_;
  std::string address_;
};

}  // namespace vantrel_test::x11
