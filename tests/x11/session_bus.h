// A session bus of a test's own, as dbus-run-session makes one: the accessibility bus launcher and
// registry of at-spi2-core start on demand from it. Ended when it goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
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
    int out[2];
    if (pipe(out) != 0) return std::unexpected("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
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
    auto bus = std::unique_ptr<SessionBus>(new SessionBus(pid));
    if (address.empty()) return std::unexpected("dbus-daemon did not report its address");
    bus->address_ = address;
    return bus;
  }
  ~SessionBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  explicit SessionBus(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string address_;
};

}  // namespace vantrel_test::x11
