// A renamed copy of a blocked program, ended by the real daemon's app blocker, reaches the partners:
// the test-clock daemon (holding a sync token) as a user without root, the fake cloud in this process.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

namespace fs = std::filesystem;
namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using vantrel_tests::DaemonProcess;

constexpr const char* kAppId = "org.example.FocusThief";
constexpr const char* kReport = "PartnerService/ReportDisguiseAttempt";

// Starts `exe` as `uid`:`gid` and waits until it ended (true) or `limit` passed (it is killed).
bool ended_by_the_blocker(const fs::path& exe, uid_t uid, gid_t gid, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(120);
    ::execl(exe.c_str(), exe.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(DisguiseReportProcess, ARenamedCopyEndedOnTheMachineReachesTheCloudAsOneReport) {
  // A user of this test alone: another test's daemon must not end (or report) these programs.
  const auto [uid, gid] = vantrel_tests::own_user();
  fake::FakeCloud cloud;
  DaemonProcess daemon;
  const fs::path root = daemon.root()->path();
  const fs::path apps = root / "apps";
  fs::create_directories(apps);
  const fs::path program = fs::path(vantrel_tests::daemon_binary_dir()) / "vantrel_test_blocked_program";
  const fs::path original = apps / "focus-thief";
  const fs::path renamed = apps / "calculator";
  fs::copy_file(program, original);
  fs::copy_file(program, renamed);
  const fs::path entries = root / "home" / ".local" / "share" / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / (std::string(kAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << original.string() << "\n";

  daemon.set_binary("vantrel-daemon-server-test-clock");
  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
  daemon.set_env("VANTREL_LOG", "info");
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env(
      "VANTREL_TEST_SYNC_JWT",
      fake::make_test_token("https://id.test", "owner",
                            static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600));
  daemon.set_env("VANTREL_TEST_CLOUD_BOUND_MS", "3000");
  daemon.unset_env("VANTREL_TEST_PARTNER_TOKENS");
  daemon.run_as(uid, gid);
  ASSERT_TRUE(daemon.start()) << daemon.output();

  auto client = daemon.client();
  std::string id;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok()) << daemon.output();
    id = r.profile().id();
  }
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(id);
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok()) << daemon.output();
  }
  // The program itself first, until the blocker ends it (the policy has then reached the blocker);
  // it is no disguise and is not reported.
  bool ended = false;
  for (int i = 0; i < 5 && !ended; ++i) ended = ended_by_the_blocker(original, uid, gid, 10s);
  ASSERT_TRUE(ended) << daemon.output();
  ASSERT_TRUE(ended_by_the_blocker(renamed, uid, gid, 10s)) << daemon.output();

  // A first attempt that could not reach the cloud (a loaded machine) is made again after 30 s, and a
  // report caught before the sign-in had settled waits up to 60 s: the wait covers both.
  ASSERT_TRUE(cloud.wait_for_calls(kReport, 1, 75s)) << daemon.output();
  std::this_thread::sleep_for(2s);
  auto calls = cloud.calls(kReport);
  ASSERT_EQ(calls.size(), 1u) << daemon.output();
  EXPECT_EQ(calls[0].account, "https://id.test|owner");
  EXPECT_EQ(calls[0].answered_status, 0);
  const auto q = calls[0].request_as<pb::ReportDisguiseAttemptRequest>();
  EXPECT_EQ(q.disguised_name(), "calculator");
  EXPECT_FALSE(q.app_pattern().empty());
  EXPECT_EQ(q.attempt_count(), 1u);
  EXPECT_EQ(std::vector<std::string>(q.profile_ids().begin(), q.profile_ids().end()),
            std::vector<std::string>{id});
  EXPECT_FALSE(q.device_id().empty());
  EXPECT_LE(q.occurred_at_unix(), static_cast<std::int64_t>(vantrel_sync::auth::now_unix()));
  EXPECT_EQ(q.occurred_at_unix(), q.last_occurred_at_unix());
  EXPECT_NE(daemon.output().find("disguise report delivered"), std::string::npos) << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
