// Notices through libnotify to python3-dbusmock's notification daemon on a private session bus, and
// the daemon's notice queue over a service that fails.
#include "platform/notices/notices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/backend/alerts/desktop_notifier.h"

namespace vantrel_platform::notices {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const std::string& bus) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A session bus of the test's own with the mock notification daemon on it.
class MockNotifications {
 public:
  ~MockNotifications() {
    end(mock_);
    end(bus_);
    fs::remove_all(dir_);
  }
  static std::expected<std::unique_ptr<MockNotifications>, std::string> start() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return std::unexpected("dbus-daemon is not installed");
    if (!fs::exists("/usr/lib/python3/dist-packages/dbusmock/templates/notification_daemon.py"))
      return std::unexpected("python3-dbusmock is not installed");
    auto m = std::unique_ptr<MockNotifications>(new MockNotifications);
    char tmpl[] = "/tmp/vantrel-notices-XXXXXX";
    m->dir_ = mkdtemp(tmpl);
    m->address_ = "unix:path=" + m->dir_ + "/bus";
    m->bus_ = spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                     "--address=" + m->address_, "--nofork", "--nopidfile"},
                    "");
    for (int i = 0; i < 500 && !fs::exists(m->dir_ + "/bus"); ++i) std::this_thread::sleep_for(10ms);
    if (!m->start_mock()) return std::unexpected("the mock notification daemon did not take its name");
    return m;
  }
  bool start_mock() {
    mock_ = spawn(
        {"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-l", log()},
        address_);
    for (int i = 0; i < 500; ++i) {
      if (owned()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop_mock() {
    end(mock_);
    mock_ = -1;
  }
  bool owned() const {
    const std::string cmd =
        "dbus-send --bus=" + address_ +
        " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null "
        "| grep -q 'boolean true'";
    return std::system(cmd.c_str()) == 0;
  }
  // The Notify calls the mock logged, one line each.
  std::vector<std::string> notify_calls() const {
    std::ifstream in(log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(" Notify ") != std::string::npos) out.push_back(line);
    return out;
  }
  const std::string& address() const { return address_; }
  std::string log() const { return dir_ + "/calls.log"; }

 private:
  MockNotifications() = default;
  std::string dir_, address_;
  pid_t bus_ = -1, mock_ = -1;
};

TEST(DesktopNotices, EachNoticeReachesTheServiceWithTheAppNameAndDesktopEntry) {
  auto mock = MockNotifications::start();
  if (!mock) GTEST_SKIP() << mock.error();
  setenv("DBUS_SESSION_BUS_ADDRESS", (*mock)->address().c_str(), 1);
  auto notices = std::shared_ptr<Notices>(libnotify_notices());
  {
    vantrel_daemon_backend::desktop_notifier::NoticeQueue queue(notices, "vantrel-notices");
    for (const char* app : {"game", "chat"})
      queue.post(vantrel_daemon_backend::desktop_notifier::kAppBlockedTitle,
                 vantrel_daemon_backend::desktop_notifier::app_blocked_body(app));
    queue.flush();
  }
  auto calls = (*mock)->notify_calls();
  for (int i = 0; i < 100 && calls.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    calls = (*mock)->notify_calls();
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("\"VantrelDaemon\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("\"App blocked\" \"Vantrel blocked game\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("desktop-entry"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("com.vantrel.vantrelui"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find("Vantrel blocked chat"), std::string::npos) << calls[1];

  // The service goes away: the notice fails as an error, and once it is back the next one arrives.
  (*mock)->stop_mock();
  EXPECT_FALSE(notices->show("App blocked", "Vantrel blocked gone"));
  ASSERT_TRUE((*mock)->start_mock());
  EXPECT_TRUE(notices->show("App blocked", "Vantrel blocked back"));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DesktopNotices, AFailingServiceCostsOnlyItsOwnNotices) {
  auto fake = std::make_shared<FakeNotices>();
  vantrel_daemon_backend::desktop_notifier::NoticeQueue queue(fake, "vantrel-notices", 4);
  fake->set_fail(true);
  EXPECT_TRUE(queue.post("App blocked", "one"));
  queue.flush();
  fake->set_fail(false);
  EXPECT_TRUE(queue.post("App blocked", "two"));
  queue.flush();
  EXPECT_EQ(fake->shown().size(), 2u);
  EXPECT_EQ(fake->shown().back().second, "two");
}

}  // namespace
}  // namespace vantrel_platform::notices
