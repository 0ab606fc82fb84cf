// Root's client of a user's service manager, run as a program against a manager of the test's own: a
// D-Bus peer on the manager's socket path (a folder of the test's bound at /run/user/UID in a
// sandbox) that answers the manager's methods the client uses. Its output and exit status as the
// guard reads them, its refusal of a socket served by another process or user before anything is
// sent, and its time limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dbus/testing/fake_peer.h"
#include "platform/tool.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace {

namespace dbus = vantrel_platform::dbus;
namespace fs = std::filesystem;
using dbus::testing::FakePeer;
using dbus::testing::FakePeerOptions;
using dbus::testing::PeerCall;
using dbus::testing::PeerReply;
using vantrel_daemon_shared::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/vantrel_2ddaemon_2eservice";

dbus::Value value(std::string_view type, std::string_view text) {
  auto v = dbus::Value::parse(type, text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : dbus::Value();
}

// The user's manager as the client sees it: one service unit, its jobs, its environment.
struct FakeManager {
  std::mutex mutex;
  std::string active = "inactive";
  int polls_of_the_job_left = 0;
  int jobs = 0;
  bool silent = false;

  PeerReply answer(const PeerCall& c) {
    std::lock_guard lock(mutex);
    if (silent) return PeerReply::none();
    const auto args = c.args.children();
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i].string().value_or("") : ""; };
    if (c.interface == "org.freedesktop.DBus.Properties" && c.member == "Get") {
      const std::string name = arg(1);
      if (c.path.starts_with("/org/freedesktop/systemd1/job/")) {
        if (polls_of_the_job_left == 0) {
          active = "active";
          return PeerReply::error("org.freedesktop.DBus.Error.UnknownObject",
                                  "Unknown object " + c.path + ".");
        }
        --polls_of_the_job_left;
        return PeerReply::of(value("(v)", "(<'running'>,)"));
      }
      if (c.path == "/org/freedesktop/systemd1" && name == "Environment")
        return PeerReply::of(value("(v)", R"((<['HOME=/home/u', 'X=a\nb', "Q=it's\t\\"]>,))"));
      if (c.path == kUnitPath) {
        if (name == "LoadState") return PeerReply::of(value("(v)", "(<'loaded'>,)"));
        if (name == "UnitFileState") return PeerReply::of(value("(v)", "(<'enabled'>,)"));
        if (name == "ActiveState") return PeerReply::of(value("(v)", "(<'" + active + "'>,)"));
        if (name == "SubState")
          return PeerReply::of(value("(v)", active == "active" ? "(<'running'>,)" : "(<'dead'>,)"));
        if (name == "FragmentPath")
          return PeerReply::of(value("(v)", "(<'/etc/systemd/user/vantrel-daemon.service'>,)"));
        if (name == "DropInPaths") return PeerReply::of(value("(v)", "(<['/a/x.conf', '/b/y.conf']>,)"));
        if (name == "MainPID")
          return PeerReply::of(value("(v)", active == "active" ? "(<uint32 4242>,)" : "(<uint32 0>,)"));
      }
      return PeerReply::error("org.freedesktop.DBus.Error.UnknownObject", "Unknown object " + c.path + ".");
    }
    if (c.interface == "org.freedesktop.systemd1.Manager" &&
        (c.member == "StartUnit" || c.member == "RestartUnit")) {
      if (arg(0) != "vantrel-daemon.service")
        return PeerReply::error("org.freedesktop.systemd1.NoSuchUnit", "Unit " + arg(0) + " not found.");
      polls_of_the_job_left = 2;
      return PeerReply::of(
          value("(o)", "(objectpath '/org/freedesktop/systemd1/job/" + std::to_string(++jobs) + "',)"));
    }
    return PeerReply::error("org.freedesktop.DBus.Error.UnknownMethod", "Unknown method " + c.member + ".");
  }
};

// The manager's private socket in a folder of the test's: each connection served by a fake peer
// answering for `manager`, or, with `count_only`, read to its end and the bytes counted.
class ManagerSocket {
 public:
  ManagerSocket(std::shared_ptr<FakeManager> manager, FakePeerOptions options, bool count_only)
      : manager_(std::move(manager)), options_(options), count_only_(count_only) {
    fs::create_directories(dir_ / "systemd");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir_ / "systemd" / "private").string();
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ready_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(listener_, 8) == 0;
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~ManagerSocket() {
    stop_ = true;
    accepting_.join();
    ::close(listener_);
  }
  bool ready() const { return ready_; }
  const fs::path& dir() const { return dir_.path(); }
  int connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(peers_.size()) + counted_connections_;
  }
  std::size_t bytes_sent_to_a_refused_peer() {
    std::lock_guard lock(mutex_);
    return counted_bytes_;
  }
  int pings() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& p : peers_) n += p->pings();
    return n;
  }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (count_only_) {
        std::size_t n = 0;
        char buf[256];
        for (;;) {
          pollfd q{fd, POLLIN, 0};
          if (::poll(&q, 1, 5000) <= 0) break;
          const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
          if (got <= 0) break;
          n += static_cast<std::size_t>(got);
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ++counted_connections_;
        counted_bytes_ += n;
        continue;
      }
      auto m = manager_;
      auto peer = std::make_unique<FakePeer>(
          fd, [m](const PeerCall& c) { return m->answer(c); }, options_);
      std::lock_guard lock(mutex_);
      peers_.push_back(std::move(peer));
    }
  }

  TempDir dir_;
  std::shared_ptr<FakeManager> manager_;
  FakePeerOptions options_;
  bool count_only_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<FakePeer>> peers_;
  int counted_connections_ = 0;
  std::size_t counted_bytes_ = 0;
};

bool sandbox_available() {
  return ::geteuid() == 0 && vantrel_platform::tool_exists("/usr/bin/bwrap") &&
         std::getenv("VANTREL_BIN_DIR");
}

// Runs the client as root with `socket`'s folder as /run/user/`uid`.
vantrel_platform::ToolOutput run_client(const ManagerSocket& socket, unsigned uid,
                                        std::vector<std::string> args) {
  std::vector<std::string> a{"--die-with-parent",
                             "--ro-bind",
                             "/",
                             "/",
                             "--dev",
                             "/dev",
                             "--tmpfs",
                             "/run",
                             "--bind",
                             socket.dir().string(),
                             "/run/user/" + std::to_string(uid),
                             "--",
                             std::string(std::getenv("VANTREL_BIN_DIR")) + "/vantrel-manager-call"};
  a.insert(a.end(), args.begin(), args.end());
  auto r = vantrel_platform::run_tool("/usr/bin/bwrap", a, std::nullopt, 30s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : vantrel_platform::ToolOutput{.exit_code = -1};
}

std::string me() {
  return std::to_string(::getpid());
}

class ManagerCall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the built client";
  }
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
};

TEST_F(ManagerCall, ShowsTheUnitAndTheEnvironmentAsSystemctlPrintsThem) {
  ManagerSocket socket(manager, {}, false);
  ASSERT_TRUE(socket.ready());
  auto shown = run_client(socket, 0, {"0", me(), "5", "show", "vantrel-daemon.service"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(
      shown.out,
      "LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\nSubState=dead\n"
      "FragmentPath=/etc/systemd/user/vantrel-daemon.service\nDropInPaths=/a/x.conf /b/y.conf\nMainPID=0\n");
  auto env = run_client(socket, 0, {"0", me(), "5", "environment"});
  EXPECT_EQ(env.exit_code, 0) << env.err;
  EXPECT_EQ(env.out, "HOME=/home/u\nX=$'a\\nb'\nQ=$'it\\'s\\t\\\\'\n");
  // A unit the manager has no object for: its error is the manager's answer.
  auto unknown = run_client(socket, 0, {"0", me(), "5", "show", "nope.service"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

TEST_F(ManagerCall, StartsAndRestartsWaitingForTheJobAndSaysWhyAStartIsRefused) {
  ManagerSocket socket(manager, {}, false);
  ASSERT_TRUE(socket.ready());
  for (const char* verb : {"start", "restart"}) {
    SCOPED_TRACE(verb);
    {
      std::lock_guard lock(manager->mutex);
      manager->active = "inactive";
    }
    auto started = run_client(socket, 0, {"0", me(), "5", verb, "vantrel-daemon.service"});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    std::lock_guard lock(manager->mutex);
    // Answered only once the job's object was gone: every poll of it was made.
    EXPECT_EQ(manager->polls_of_the_job_left, 0);
    EXPECT_EQ(manager->active, "active");
  }
  auto shown = run_client(socket, 0, {"0", me(), "5", "show", "vantrel-daemon.service"});
  EXPECT_NE(shown.out.find("\nMainPID=4242\n"), std::string::npos) << shown.out;

  auto refused = run_client(socket, 0, {"0", me(), "5", "start", "nope.service"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("org.freedesktop.systemd1.NoSuchUnit: Unit nope.service not found."),
            std::string::npos)
      << refused.err;
}

// A socket whose peer is another process, or of another user, than the manager named: refused
// (status 3) and not a byte sent.
TEST_F(ManagerCall, ASocketServedByAnyoneButTheNamedManagerIsRefusedBeforeAnythingIsSent) {
  ManagerSocket socket(manager, {}, true);
  ASSERT_TRUE(socket.ready());
  struct Case {
    const char* name;
    unsigned uid;
    std::string pid;
  } cases[] = {
      {"another process", 0, std::to_string(::getppid())},
      {"another user", 65534, me()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_client(socket, c.uid, {std::to_string(c.uid), c.pid, "5", "show", "vantrel-daemon.service"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("is not served by the service manager"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const auto began = Clock::now();
  while (socket.connections() < 2 && Clock::now() - began < 10s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(socket.connections(), 2);
  EXPECT_EQ(socket.bytes_sent_to_a_refused_peer(), 0u);
}

// The named manager refusing the caller is refused too (the guard asks the user's systemctl then).
TEST_F(ManagerCall, AManagerThatRefusesTheCallerIsStatusThree) {
  ManagerSocket socket(manager, {.refuse = true}, false);
  ASSERT_TRUE(socket.ready());
  auto r = run_client(socket, 0, {"0", me(), "5", "show", "vantrel-daemon.service"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("authentication"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ManagerCall, AManagerThatNeverAnswersIsNoAnswerWithinTheSeconds) {
  manager->silent = true;
  ManagerSocket socket(manager, {}, false);
  ASSERT_TRUE(socket.ready());
  for (const char* verb : {"show", "start"}) {
    SCOPED_TRACE(verb);
    const auto began = Clock::now();
    auto r = run_client(socket, 0, {"0", me(), "1", verb, "vantrel-daemon.service"});
    const auto took = Clock::now() - began;
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("no answer within"), std::string::npos) << r.err;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
  }
}

// The manager at times leaves its answers unsent until the connection brings it more: the client's
// pings on silence get them out, well within the time.
TEST_F(ManagerCall, AManagerHoldingItsAnswersBackIsPingedIntoGivingThem) {
  ManagerSocket socket(manager, {.hold_answers = true}, false);
  ASSERT_TRUE(socket.ready());
  const auto began = Clock::now();
  auto started = run_client(socket, 0, {"0", me(), "5", "start", "vantrel-daemon.service"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  auto shown = run_client(socket, 0, {"0", me(), "5", "show", "vantrel-daemon.service"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("ActiveState=active\n"), std::string::npos) << shown.out;
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_GT(socket.pings(), 0);
}

TEST(ManagerCallArguments, BadArgumentsAreStatusTwo) {
  if (!std::getenv("VANTREL_BIN_DIR")) GTEST_SKIP() << "needs the built client";
  const std::string client = std::string(std::getenv("VANTREL_BIN_DIR")) + "/vantrel-manager-call";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"0", "100", "5"},
      {"x", "100", "5", "environment"},
      {"0", "1", "5", "environment"},
      {"0", "100", "0", "environment"},
      {"0", "100", "601", "environment"},
      {"0", "100", "5", "environment", "extra"},
      {"0", "100", "5", "show"},
      {"0", "100", "5", "stop", "vantrel-daemon.service"},
      {"0", "100", "5", "show", "a/b.service"},
      {"0", "100", "5", "show", "a b.service"},
      {"0", "100", "5", "show", std::string(256, 'a')},
  };
  for (const auto& args : cases) {
    auto r = vantrel_platform::run_tool(client, args);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 2) << vantrel_platform::command_line(client, args);
    EXPECT_NE(r->err.find("usage:"), std::string::npos);
  }
}

}  // namespace
