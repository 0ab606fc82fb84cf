// The built daemon as a process, over its socket, with the generated client: the profile road,
// the watches, the single-instance claim, the socket's mode, restarts, the fail-closed start, and
// that no secret a request carries ever reaches a log line.
#include "tests/daemon/daemon_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/request_filler.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using grpc::StatusCode;

pb::CreateProfileRequest simple_create(const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.set_priority(3);
  q.mutable_rules()->add_blocked_websites("example.com");
  return q;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.output(); }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }

  pb::Profile create(const std::string& name) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, simple_create(name), &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r.profile();
  }
  std::vector<pb::Profile> list() {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ListProfilesResponse r;
    auto s = client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {r.profiles().begin(), r.profiles().end()};
  }

  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client = daemon.client();
};

TEST_F(DaemonTest, CreateGetListUpdateEnableDelete) {
  auto created = create("Work");
  ASSERT_EQ(created.id().size(), 36u);
  EXPECT_FALSE(created.enabled());
  EXPECT_EQ(created.name(), "Work");
  // No activation condition given: the always-active window.
  ASSERT_TRUE(created.has_activation_condition());

  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetProfileRequest q;
    q.set_id(created.id());
    pb::ProfileResponse r;
    ASSERT_TRUE(client->GetProfile(&ctx, q, &r).ok());
    EXPECT_EQ(r.profile().name(), "Work");
  }
  EXPECT_EQ(list().size(), 1u);

  {
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = created;
    q.mutable_profile()->set_name("Deep work");
    q.mutable_profile()->mutable_rules()->add_blocked_websites("news.example");
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->UpdateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(r.profile().name(), "Deep work");
  }
  for (bool twice : {false, true}) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(created.id());
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok());
    EXPECT_EQ(r.changed(), !twice);
    EXPECT_TRUE(r.enabled());
  }
  {
    auto profiles = list();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_TRUE(profiles[0].enabled());
    EXPECT_EQ(profiles[0].name(), "Deep work");
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteProfileRequest q;
    q.set_id(created.id());
    pb::DeleteProfileResponse r;
    auto s = client->DeleteProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(r.success());
  }
  EXPECT_TRUE(list().empty());
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetProfileRequest q;
    q.set_id(created.id());
    pb::ProfileResponse r;
    auto s = client->GetProfile(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Profile not found");
  }
}

TEST_F(DaemonTest, RequestRefusalsCarryTheirTexts) {
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("no rules");
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "rules is required");
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UpdateProfileRequest q;
    pb::ProfileResponse r;
    auto s = client->UpdateProfile(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "profile is required");
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ToggleProfileActivationRequest q;
    q.set_id("x");
    pb::ToggleProfileActivationResponse r;
    auto s = client->ToggleProfileActivation(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(s.error_message().starts_with("ToggleProfileActivation is retired")) << s.error_message();
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id("nope");
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    EXPECT_EQ(client->SetProfileEnabled(&ctx, q, &r).error_code(), StatusCode::NOT_FOUND);
  }
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UnlockProfileRequest q;
    pb::UnlockProfileResponse r;
    q.set_profile_id("nope");
    auto s = client->UnlockProfile(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "Profile with id 'nope' not found");
  }
}

// A profile whose timer runs for an hour can be switched on, but neither switched off nor deleted.
TEST_F(DaemonTest, ALockedProfileCannotBeSwitchedOffOrDeleted) {
  auto q = simple_create("Locked");
  q.mutable_lock()->mutable_timer()->set_duration_seconds(3600);
  q.mutable_lock()->mutable_timer()->set_expires_at_unix(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
      3600);
  pb::Profile p;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    p = r.profile();
  }
  auto set_enabled = [&](bool on) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::SetProfileEnabledRequest e;
    e.set_id(p.id());
    e.set_enabled(on);
    pb::SetProfileEnabledResponse r;
    return client->SetProfileEnabled(&ctx, e, &r);
  };
  ASSERT_TRUE(set_enabled(true).ok());
  auto off = set_enabled(false);
  EXPECT_EQ(off.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(off.error_message(), "Profile is locked");
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteProfileRequest d;
    d.set_id(p.id());
    pb::DeleteProfileResponse r;
    EXPECT_EQ(client->DeleteProfile(&ctx, d, &r).error_code(), StatusCode::FAILED_PRECONDITION);
  }
  auto profiles = list();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0].enabled());
}

TEST_F(DaemonTest, WatchActivationGivesItsFirstItemAtOnceAndNotFoundForAnUnknownId) {
  auto p = create("Watched");
  grpc::ClientContext ctx;
  with_deadline(ctx, std::chrono::seconds(3));
  pb::WatchActivationRequest q;
  q.set_profile_id(p.id());
  auto reader = client->WatchActivation(&ctx, q);
  pb::ActivationState item;
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(item.profile_id(), p.id());
  EXPECT_FALSE(item.enabled());
  ctx.TryCancel();
  reader->Finish();

  grpc::ClientContext unknown_ctx;
  with_deadline(unknown_ctx, std::chrono::seconds(3));
  q.set_profile_id("no-such-profile");
  auto unknown = client->WatchActivation(&unknown_ctx, q);
  EXPECT_FALSE(unknown->Read(&item));
  auto s = unknown->Finish();
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Profile with id 'no-such-profile' not found");
}

TEST_F(DaemonTest, WatchProfileCatalogDeliversADeletionToTwoWatchers) {
  auto p = create("Doomed");
  grpc::ClientContext a_ctx, b_ctx;
  with_deadline(a_ctx);
  with_deadline(b_ctx);
  auto a = client->WatchProfileCatalog(&a_ctx, pb::WatchProfileCatalogRequest());
  auto b = client->WatchProfileCatalog(&b_ctx, pb::WatchProfileCatalogRequest());
  // Both subscriptions must exist before the change: wait for the headers.
  a->WaitForInitialMetadata();
  b->WaitForInitialMetadata();
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::DeleteProfileRequest q;
    q.set_id(p.id());
    pb::DeleteProfileResponse r;
    ASSERT_TRUE(client->DeleteProfile(&ctx, q, &r).ok());
  }
  pb::ProfileCatalogChange change;
  ASSERT_TRUE(a->Read(&change));
  EXPECT_EQ(change.reason(), "local_delete");
  ASSERT_TRUE(b->Read(&change));
  EXPECT_EQ(change.reason(), "local_delete");
  a_ctx.TryCancel();
  b_ctx.TryCancel();
  a->Finish();
  b->Finish();
}

TEST_F(DaemonTest, TheSocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DaemonTest, ASecondDaemonOnTheSameSocketExitsWithTheClaimText) {
  DaemonProcess second(daemon.root());
  second.spawn();
  auto code = second.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  auto text = second.console();
  EXPECT_NE(text.find("VantrelDaemon server exited with error"), std::string::npos) << text;
  EXPECT_NE(text.find("another process already serves"), std::string::npos) << text;
  // The hint names only what exists: the user service's stop and the two overrides.
  EXPECT_NE(text.find("One daemon serves one socket: stop the other one (the installed one with `systemctl "
                      "--user stop vantrel-daemon`), or give this one a socket and a data folder of its own "
                      "(VANTREL_DAEMON_SOCK and VANTREL_DAEMON_INSTANCE_DIR)."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("docs/"), std::string::npos) << text;
  // It stopped before loading anything.
  EXPECT_EQ(text.find("daemon.startup"), std::string::npos);
  // The first one still serves.
  EXPECT_TRUE(list().empty());
}

// Given its own socket, a second daemon still finds the data folder taken: it exits before loading
// anything, and the store keeps one writer.
TEST_F(DaemonTest, ASecondDaemonOnTheSameDataFolderWithItsOwnSocketExits) {
  create("kept");
  DaemonProcess second(daemon.root());
  second.set_env("VANTREL_DAEMON_SOCK", (daemon.root()->path() / "run" / "other.sock").string());
  second.spawn();
  auto code = second.wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  auto text = second.console();
  EXPECT_NE(text.find("another process already uses the data folder " + daemon.data_dir().string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("One daemon serves one data folder"), std::string::npos) << text;
  EXPECT_EQ(text.find("daemon.startup"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(daemon.root()->path() / "run" / "other.sock"));
  // The first one serves on, with its profile.
  ASSERT_EQ(list().size(), 1u);
}

// A socket file removed under a running daemon is bound again on the claim's schedule, and the
// daemon is reachable once more; with its lock file gone too the claim is lost, and the daemon ends
// with an error so that a new start serves.
TEST_F(DaemonTest, ADeletedSocketIsBoundAgainAndALostClaimEndsTheDaemon) {
  create("kept");
  ASSERT_TRUE(fs::remove(daemon.socket_path()));
  auto reachable = [&] {
    auto fresh = daemon.client();
    grpc::ClientContext ctx;
    with_deadline(ctx, std::chrono::seconds(2));
    pb::ListProfilesResponse r;
    return fresh->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok() && r.profiles_size() == 1;
  };
  bool back = false;
  for (int i = 0; i < 150 && !back; ++i) {
    if (fs::exists(daemon.socket_path())) back = reachable();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(back) << daemon.output();
  EXPECT_NE(daemon.output().find("the socket is bound again"), std::string::npos);

  fs::remove(daemon.socket_path());
  fs::remove(daemon.socket_path().string() + ".lock");
  auto code = daemon.wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(code.has_value()) << daemon.output();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(daemon.output().find("could not be bound again"), std::string::npos) << daemon.output();
  DaemonProcess again(daemon.root());
  ASSERT_TRUE(again.start()) << again.output();
  auto client_again = again.client();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListProfilesResponse r;
  auto listed = client_again->ListProfiles(&ctx, pb::ListProfilesRequest(), &r);
  ASSERT_TRUE(listed.ok()) << listed.error_message() << "\n" << again.output();
  EXPECT_EQ(r.profiles_size(), 1);
  EXPECT_EQ(again.terminate(), 0);
}

TEST_F(DaemonTest, SigtermExitsZeroAndARestartFindsTheProfiles) {
  auto a = create("Kept A");
  auto b = create("Kept B");
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
  EXPECT_NE(daemon.console().find("VantrelDaemon server stopped"), std::string::npos);
  DaemonProcess again(daemon.root());
  ASSERT_TRUE(again.start()) << again.output();
  client = again.client();
  auto profiles = list();
  std::set<std::string> ids;
  for (const auto& p : profiles) ids.insert(p.id());
  EXPECT_EQ(ids, (std::set<std::string>{a.id(), b.id()}));
  // An interrupted interactive run ends the same way.
  EXPECT_EQ(again.stop_with(SIGINT), 0);
  EXPECT_NE(again.console().find("VantrelDaemon server stopped"), std::string::npos);
}

// A daemon on the recording executor enforces nothing, so it calls no root helper when it stops:
// a helper beside it (the machine's own) holds someone else's names and kill switch. Here there is
// none, and a call would be logged as failed.
TEST(DaemonStop, OnTheRecordingExecutorNoHelperIsCalledAtTheEnd) {
  DaemonProcess daemon;
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  ASSERT_TRUE(daemon.start()) << daemon.output();
  {
    auto client = daemon.client();
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, simple_create("Recorded"), &r).ok()) << daemon.output();
  }
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
  const std::string log = daemon.output();
  EXPECT_NE(log.find("VantrelDaemon shutting down: tearing down enforcement"), std::string::npos) << log;
  for (const char* call : {"failed to clear privileged DNS policy on shutdown",
                           "failed to lower the internet kill switch on shutdown"})
    EXPECT_EQ(log.find(call), std::string::npos) << call << "\n" << log;
}

TEST(DaemonStart, ACorruptProfileStoreServesTheLockdownProfile) {
  DaemonProcess daemon;
  fs::create_directories(daemon.data_dir());
  {
    std::ofstream out(daemon.data_dir() / "profiles.json");
    out << "{ this is not json";
  }
  fs::permissions(daemon.data_dir() / "profiles.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto client = daemon.client();
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::ListProfilesResponse r;
  ASSERT_TRUE(client->ListProfiles(&ctx, pb::ListProfilesRequest(), &r).ok());
  ASSERT_EQ(r.profiles_size(), 1) << daemon.output();
  EXPECT_TRUE(r.profiles(0).enabled());
  EXPECT_TRUE(r.profiles(0).rules().block_internet());
  EXPECT_NE(daemon.output().find("fail-closed ALARM"), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
}

// Every request that can carry a secret carries the sentinel in every secret field; no log line of
// the process (console or developer file) may contain it.
TEST_F(DaemonTest, NoSecretOfAnyRequestReachesALog) {
  const std::string sentinel = "S3ntinel-Pa55word-7f3a";
  // A profile with a password lock, so the unlock paths have something to judge.
  {
    auto q = simple_create("Locked");
    q.mutable_lock()->mutable_password()->set_password(sentinel);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::ProfileResponse r;
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok());
  }
  auto channel = daemon.channel();
  int sent = 0;
  for (const auto* method : profile_service_methods()) {
    for (int variant = 0; variant < 4; ++variant) {
      auto bytes = filled_request(*method->input_type(), sentinel, variant);
      call_raw(channel, method, bytes, std::chrono::milliseconds(300));
      ++sent;
    }
  }
  EXPECT_EQ(sent, 62 * 4);
  EXPECT_EQ(daemon.terminate(), 0);
  auto logs = daemon.output();
  EXPECT_GT(logs.size(), 1000u);
  EXPECT_EQ(logs.find(sentinel), std::string::npos) << "a secret reached a log line";
}

}  // namespace
}  // namespace vantrel_tests
