// What the daemon's user can do to it, and that blocking comes back each time: as the daemon's own
// (non-root) user, kill -9, kill -STOP, a stop and a mask of its unit. A stand-in for the user
// service manager runs the daemon as its unit says (a notify service, restarted 1 s after any end,
// killed when its keep-alives stop for 10 s) and, for the stop and the mask, the guard's 3 s pass
// starts it again. After each, a blocked program the user starts is ended within 15 s of the
// daemon's next start.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel_tests::DaemonProcess;

constexpr const char* kAppId = "org.example.FocusThief";
// Taken once in the test process (a forked child has another pid): a user of this test alone, so
// that no other test's daemon ends the program this one must see ended.
const vantrel_tests::TestUser kTestUser = vantrel_tests::own_user();
const uid_t kUser = kTestUser.uid;
const gid_t kGroup = kTestUser.gid;

// The daemon under a stand-in for its unit's manager and the guard.
class StandInManager {
 public:
  StandInManager(DaemonProcess& daemon, fs::path notify_path) : d_(daemon), path_(std::move(notify_path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    fs::permissions(path_, fs::perms::all);
    d_.set_env("NOTIFY_SOCKET", path_.string());
    d_.set_env("WATCHDOG_USEC", "10000000");
  }
  ~StandInManager() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    d_.kill_now();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  void run() {
    thread_ = std::thread([this] { loop(); });
  }

  // The start times so far.
  std::vector<Clock::time_point> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  pid_t pid() {
    std::lock_guard lock(mu_);
    return d_.pid();
  }
  // Waits until the running daemon has said it is ready; false when it did not within `limit`.
  bool wait_ready(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (ready_ && d_.running()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // `systemctl --user stop` (and `mask`, which also keeps the manager from starting it): SIGTERM
  // and no restart until the guard's next pass.
  void stop_by_user() {
    std::lock_guard lock(mu_);
    held_down_ = true;
    d_.stop_with(SIGTERM);
    ended_at_ = Clock::now();
  }
  std::string events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void loop() {
    auto last_guard_pass = Clock::now();
    while (!quit_) {
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
          const std::string msg(buf, static_cast<std::size_t>(n));
          if (msg.find("READY=1") != std::string::npos && !ready_) {
            ready_ = true;
            events_ += "ready\n";
          }
          if (msg.find("READY=1") != std::string::npos || msg.find("WATCHDOG=1") != std::string::npos)
            last_keep_alive_ = now;
        }
        if (d_.running()) {
          if (d_.wait_exit(1ms)) {
            ended_at_ = now;
            events_ += "ended\n";
          } else if (ready_ && now - last_keep_alive_ > 10s) {
            d_.kill_now();
            ended_at_ = now;
            events_ += "watchdog\n";
          }
        } else if (!held_down_ && now - ended_at_ >= 1s) {
          d_.spawn();
          ready_ = false;
          last_keep_alive_ = now;
          starts_.push_back(now);
          events_ += "start\n";
        }
        // The guard: a unit its user stopped or masked is unmasked, enabled and started.
        if (now - last_guard_pass >= 3s) {
          last_guard_pass = now;
          if (held_down_) {
            held_down_ = false;
            ended_at_ = now - 1s;
            events_ += "guard\n";
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  DaemonProcess& d_;
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  bool ready_ = false;
  bool held_down_ = false;
  Clock::time_point last_keep_alive_ = Clock::now();
  Clock::time_point ended_at_ = Clock::now() - 1s;
  std::vector<Clock::time_point> starts_;
  std::string events_;
};

// Sends `sig` to `pid` from a process of the daemon's user, as that user would.
bool user_sends(pid_t pid, int sig) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(120);
    ::_exit(::kill(pid, sig) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts `exe` as the user and waits at most `limit` for it to be ended by a signal; the time it
// was ended, or nothing (it is killed then).
std::optional<Clock::time_point> launch(const fs::path& exe, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kGroup) != 0 || ::setuid(kUser) != 0) ::_exit(120);
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFSIGNALED(status)) return Clock::now();
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(DaemonRestartScenarios, BlockingComesBackAfterEachThingItsUserCanDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the daemon and the user's commands as another user; needs root";
  DaemonProcess daemon;
  const fs::path root = daemon.root()->path();
  const fs::path apps = root / "apps";
  fs::create_directories(apps);
  const fs::path program = apps / "focus-thief";
  fs::copy_file(fs::path(vantrel_tests::daemon_binary_dir()) / "vantrel_test_blocked_program", program);
  const fs::path entries = root / "home" / ".local" / "share" / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / (std::string(kAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << program.string() << "\n";
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
  daemon.run_as(kUser, kGroup);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto client = daemon.client();
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok()) << daemon.output();
    grpc::ClientContext ctx2;
    vantrel_tests::with_deadline(ctx2);
    pb::SetProfileEnabledRequest e;
    e.set_id(r.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse er;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx2, e, &er).ok()) << daemon.output();
  }
  ASSERT_EQ(daemon.terminate(), 0) << daemon.output();

  fs::create_directories(root / "notify");
  fs::permissions(root / "notify", fs::perms::all);
  StandInManager manager(daemon, root / "notify" / "socket");
  ASSERT_TRUE(manager.bound());
  manager.run();

  // Blocking works under the manager before anything is done to it.
  auto first = launch(program, 60s);
  ASSERT_TRUE(first.has_value()) << daemon.output();

  enum class Act { Kill9, Stop, UnitStop, UnitMask };
  for (auto act : {Act::Kill9, Act::Stop, Act::UnitStop, Act::UnitMask}) {
    const char* name = act == Act::Kill9      ? "kill -9"
                       : act == Act::Stop     ? "kill -STOP"
                       : act == Act::UnitStop ? "systemctl --user stop"
                                              : "systemctl --user mask";
    // Each act meets a daemon that has finished starting (the limit only ends a wait that will not end).
    ASSERT_TRUE(manager.wait_ready(120s)) << name << "\n" << manager.events() << daemon.output();
    const std::size_t starts_before = manager.starts().size();
    const pid_t pid = manager.pid();
    ASSERT_GT(pid, 0) << name;
    switch (act) {
      case Act::Kill9:
        ASSERT_TRUE(user_sends(pid, SIGKILL)) << name;
        break;
      case Act::Stop:
        ASSERT_TRUE(user_sends(pid, SIGSTOP)) << name;
        break;
      case Act::UnitStop:
      case Act::UnitMask:
        manager.stop_by_user();
        break;
    }
    // The user keeps starting the program; the limits only end a wait for what will not come.
    std::optional<Clock::time_point> ended;
    const auto give_up = Clock::now() + 120s;
    while (!ended && Clock::now() < give_up) {
      // Only an end by a daemon started after the act counts.
      auto e = launch(program, 1s);
      if (e && manager.starts().size() > starts_before) ended = e;
    }
    ASSERT_TRUE(ended.has_value()) << name << "\n" << manager.events() << daemon.output();
    const auto next_start = manager.starts().at(starts_before);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*ended - next_start);
    std::printf("%s: blocked program ended %lld ms after the daemon's next start\n", name,
                static_cast<long long>(took.count()));
    EXPECT_LE(took, 15s) << name;
  }
}

}  // namespace
