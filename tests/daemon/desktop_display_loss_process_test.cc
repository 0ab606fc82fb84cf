// The display the daemon watches goes away (its X server killed, as a crash or a logout ends it)
// while the daemon runs with the real executor: the daemon lives on, a blocked program is still
// ended, and once a new X server is up on that display the focus is counted again.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "shared/runtime/sanitizer.h"
#include "tests/daemon/daemon_process.h"
#include "tests/x11/x_session.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAppId = "org.example.FocusThief";

// Starts the program as `uid`:`gid` and answers whether something ended it by a signal within
// `limit` (it is killed past that, and the answer is false).
bool ended_by_signal(const fs::path& exe, uid_t uid, gid_t gid, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(120);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

pb::GetDesktopUsageStatisticsResponse statistics(DaemonProcess& daemon) {
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx, 20s);
  pb::GetDesktopUsageStatisticsResponse r;
  EXPECT_TRUE(client->GetDesktopUsageStatistics(&ctx, {}, &r).ok()) << daemon.output();
  return r;
}

// Waits up to `limit` for the daemon to report the focus on a window with this title.
bool sees_focus(DaemonProcess& daemon, const std::string& title, std::chrono::seconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    const auto r = statistics(daemon);
    if (r.has_current_focus() && r.current_focus().bucket_key().find("|" + title + "|") != std::string::npos)
      return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(DesktopDisplayLoss, TheDaemonOutlivesItsXServerBlocksOnAndCountsFocusOnTheNextOne) {
  if (auto missing = vantrel_test::x11::XSession::missing_tool()) GTEST_SKIP() << *missing;
  auto session = vantrel_test::x11::XSession::start();
  ASSERT_TRUE(session) << session.error();
  auto& x = **session;
  const auto [uid, gid] = own_user();

  DaemonProcess daemon;
  const fs::path root = daemon.root()->path();
  const fs::path apps = root / "apps";
  fs::create_directories(apps);
  const fs::path blocked = apps / "focus-thief";
  fs::copy_file(fs::path(daemon_binary_dir()) / "vantrel_test_blocked_program", blocked);
  const fs::path entries = root / "home" / ".local" / "share" / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / (std::string(kAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << blocked.string() << "\n";
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
  daemon.set_env("VANTREL_LOG", "info");
  daemon.set_env("DISPLAY", x.display());
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto client = daemon.client();
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    pb::ProfileResponse created;
    grpc::ClientContext ctx;
    with_deadline(ctx, 20s);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok()) << daemon.output();
    pb::SetProfileEnabledRequest e;
    e.set_id(created.profile().id());
    e.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx2;
    with_deadline(ctx2, 20s);
    ASSERT_TRUE(client->SetProfileEnabled(&ctx2, e, &r).ok()) << daemon.output();
  }
  ASSERT_TRUE(ended_by_signal(blocked, uid, gid, 30s)) << "blocking works before\n" << daemon.output();

  auto first = x.open_window("vantrel-first", "VantrelFirst");
  ASSERT_TRUE(first);
  ASSERT_TRUE(x.activate(first->id));
  ASSERT_TRUE(sees_focus(daemon, "vantrel-first", 30s)) << daemon.output();
  // Presence samples the display too (every 5 s): both sources have it when it goes.
  std::this_thread::sleep_for(6s);

  x.kill_server();
  std::this_thread::sleep_for(10s);
  ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon ended with its display\n"
                                                          << daemon.output();
  (void)statistics(daemon);  // it still answers
  EXPECT_EQ(daemon.output().find("XIO"), std::string::npos) << daemon.output();
  EXPECT_TRUE(ended_by_signal(blocked, uid, gid, 10s)) << "blocking goes on without a display\n"
                                                       << daemon.output();

  ASSERT_EQ(x.restart_server(), std::nullopt);
  auto second = x.open_window("vantrel-second", "VantrelSecond");
  ASSERT_TRUE(second);
  ASSERT_TRUE(x.activate(second->id));
  // The focus source retries with a back-off of at most 60 s.
  const auto back_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(sees_focus(daemon, "vantrel-second", 90s)) << daemon.output();
  const auto back_after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - back_from);
  std::this_thread::sleep_for(4s);
  auto again = x.open_window("vantrel-third", "VantrelThird");
  ASSERT_TRUE(again);
  ASSERT_TRUE(x.activate(again->id));
  ASSERT_TRUE(sees_focus(daemon, "vantrel-third", 30s)) << daemon.output();
  std::uint64_t counted = 0;
  const auto after = statistics(daemon);
  for (const auto& w : after.window_times())
    if (w.bucket_key().starts_with("VantrelSecond|vantrel-second|")) counted += w.seconds_total();
  // The seconds counted are a figure of the plain build: under a sanitizer the daemon, the X server
  // and the window programs of the tests beside it are too slow for a count of seconds.
  if (!vantrel_runtime::kSanitizedBuild) {
    EXPECT_GE(counted, 4u) << daemon.output();
  }
  std::cout << "focus seen again " << back_after.count() << " s after the new X server; the window counted "
            << counted << " s\n";
  ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << daemon.output();
  EXPECT_TRUE(ended_by_signal(blocked, uid, gid, 10s)) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
}  // namespace vantrel_tests
