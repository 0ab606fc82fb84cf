// The daemon under a notify unit's watchdog: it reports readiness once it serves and sends
// keep-alives from its runtime, which stop while the process is stopped, so the service manager
// kills and restarts a frozen daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"

namespace {

using namespace std::chrono_literals;

// The manager's side of the notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next message, or "" when none came within `limit`.
  std::string next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Waits for `want`, skipping other messages; false when it did not come within `limit`.
  bool wait_for(const std::string& want, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (next(left) == want) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DaemonSupervision, ReadinessThenKeepAlivesThatStopWhileTheDaemonIsStopped) {
  vantrel_tests::DaemonProcess daemon;
  const std::string path = (daemon.root()->path() / "notify").string();
  NotifySocket manager(path);
  ASSERT_TRUE(manager.bound());
  daemon.set_env("NOTIFY_SOCKET", path);
  daemon.set_env("WATCHDOG_USEC", "400000");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  // The limits only end a wait for what will not come.
  ASSERT_TRUE(manager.wait_for("READY=1", 60s)) << daemon.output();
  ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 30s));
  ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 30s));

  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(200ms);  // a keep-alive sent just before the stop may still be queued
  while (!manager.next(0ms).empty()) {
  }
  // Stopped for more than twice the period: nothing reaches the manager, whose watchdog fires.
  EXPECT_EQ(manager.next(1000ms), "");
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);
  EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 30s));
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

TEST(DaemonSupervision, WithoutAManagerNothingIsSent) {
  vantrel_tests::DaemonProcess daemon;
  daemon.unset_env("NOTIFY_SOCKET");
  daemon.set_env("WATCHDOG_USEC", "400000");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
