// The daemon verifies partner tokens with the cloud: the test-clock daemon over its socket, holding a
// sync token, with the fake cloud (in this process) as its cloud. Approved, refused, unanswered,
// kind 0, and a replayed token; then two computers of one account and the owner's partner, where a
// partner's approval switches both off.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "partners.grpc.pb.h"
#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using grpc::StatusCode;

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char* kAccount = "https://id.test|owner";
constexpr const char* kVerify = "PartnerService/VerifyApprovalToken";

class PartnerOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = fake::make_test_token("https://id.test", "owner",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
    daemon.set_env("VANTREL_TEST_SYNC_JWT", token_);
    daemon.set_env("VANTREL_TEST_CLOUD_BOUND_MS", "1500");
    daemon.unset_env("VANTREL_TEST_PARTNER_TOKENS");
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }

  // A password-locked profile that needs a partner's approval, switched on.
  std::string create_locked() {
    pb::CreateProfileRequest q;
    q.set_name("focus");
    q.mutable_rules()->add_blocked_websites("news.example");
    q.mutable_lock()->mutable_password()->set_password("pw");
    q.mutable_lock()->set_lock_type_set(true);
    q.set_require_partner_approval(true);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = client->CreateProfile(&ctx, q, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    pb::SetProfileEnabledRequest on;
    on.set_id(r.profile().id());
    on.set_enabled(true);
    pb::SetProfileEnabledResponse on_r;
    grpc::ClientContext ctx2;
    with_deadline(ctx2);
    EXPECT_TRUE(client->SetProfileEnabled(&ctx2, on, &on_r).ok());
    return r.profile().id();
  }
  grpc::Status unlock_with(const std::string& id, const std::string& partner_token,
                           pb::UnlockProfileResponse& out) {
    pb::UnlockProfileRequest q;
    q.set_profile_id(id);
    q.mutable_unlock_data()->mutable_partner_approval()->set_approval_token(partner_token);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->UnlockProfile(&ctx, q, &out);
  }
  bool enabled(const std::string& id) {
    pb::GetProfileRequest q;
    q.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_TRUE(client->GetProfile(&ctx, q, &r).ok());
    return r.profile().enabled();
  }
  void grant(const std::string& id, const std::string& partner_token, int kind) {
    cloud.with_account(kAccount, [&](fake::Account& a) { a.grant(id, partner_token, kind); });
  }

  fake::FakeCloud cloud;
  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
  std::string token_;
};

TEST_F(PartnerOverSocket, AValidAnswerSwitchesTheLockedProfileOffAndItsReplayIsRefused) {
  const std::string id = create_locked();
  grant(id, "partner-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  pb::UnlockProfileResponse r;
  auto s = unlock_with(id, "partner-token-1", r);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(r.message(), "Partner approval applied: profile turned off; its turn-off method is kept");
  EXPECT_FALSE(enabled(id));
  auto calls = cloud.calls(kVerify);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(calls[0].header_count("authorization"), 1u);
  auto sent = calls[0].request_as<pb::VerifyApprovalTokenRequest>();
  EXPECT_EQ(sent.profile_id(), id);
  EXPECT_EQ(sent.approval_token(), "partner-token-1");

  // On again; the same token a second time pays nothing, and the cloud is not asked.
  pb::SetProfileEnabledRequest on;
  on.set_id(id);
  on.set_enabled(true);
  pb::SetProfileEnabledResponse on_r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->SetProfileEnabled(&ctx, on, &on_r).ok());
  auto replay = unlock_with(id, "partner-token-1", r);
  ASSERT_TRUE(replay.ok()) << replay.error_message();
  EXPECT_EQ(r.message(), "The partner's approval was already applied; a token pays only once");
  EXPECT_TRUE(enabled(id));
  EXPECT_EQ(cloud.calls(kVerify).size(), 1u);
  // Neither token reaches the daemon's logs.
  const std::string output = daemon.output();
  EXPECT_EQ(output.find("partner-token-1"), std::string::npos);
  EXPECT_EQ(output.find(token_), std::string::npos);
}

// The daemon as a user without root, as its user runs it.
class PartnerOverSocketAsUser : public PartnerOverSocket {
 protected:
  void SetUp() override {
    const TestUser u = own_user();
    daemon.run_as(u.uid, u.gid);
    PartnerOverSocket::SetUp();
  }
};

TEST_F(PartnerOverSocketAsUser, AnApprovalReplayedAfterARestartPaysNothing) {
  const std::string id = create_locked();
  grant(id, "partner-token-r", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  pb::UnlockProfileResponse r;
  auto s = unlock_with(id, "partner-token-r", r);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_FALSE(enabled(id));
  const std::string kept = read_file(daemon.data_dir() / "partner_approvals.json");
  EXPECT_EQ(kept.find("partner-token-r"), std::string::npos) << "the token is kept only as its digest";
  EXPECT_EQ(fs::status(daemon.data_dir() / "partner_approvals.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(daemon.terminate().has_value());
  ASSERT_TRUE(daemon.start()) << daemon.output();
  client = daemon.client();
  pb::SetProfileEnabledRequest on;
  on.set_id(id);
  on.set_enabled(true);
  pb::SetProfileEnabledResponse on_r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->SetProfileEnabled(&ctx, on, &on_r).ok());
  auto replay = unlock_with(id, "partner-token-r", r);
  ASSERT_TRUE(replay.ok()) << replay.error_message();
  EXPECT_EQ(r.message(), "The partner's approval was already applied; a token pays only once");
  EXPECT_TRUE(enabled(id));
  EXPECT_EQ(cloud.calls(kVerify).size(), 1u) << "the restarted daemon asked the cloud again";
}

TEST_F(PartnerOverSocket, ANotValidAnswerIsPermissionDeniedAndKindZeroGrantsNothing) {
  const std::string id = create_locked();
  pb::UnlockProfileResponse r;
  auto denied = unlock_with(id, "never-granted", r);
  EXPECT_EQ(denied.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error_message(), "invalid or expired approval token");
  EXPECT_TRUE(enabled(id));
  grant(id, "kind-zero", pb::UNLOCK_REQUEST_KIND_UNSPECIFIED);
  auto zero = unlock_with(id, "kind-zero", r);
  EXPECT_EQ(zero.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(zero.error_message(), "approval token was not granted for a turn-off");
  EXPECT_TRUE(enabled(id));
  EXPECT_EQ(cloud.calls(kVerify).size(), 2u);
}

TEST_F(PartnerOverSocket, AHangingCloudIsUnavailableAtTheBound) {
  const std::string id = create_locked();
  grant(id, "slow", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  cloud.script(kVerify, fake::hang());
  pb::UnlockProfileResponse r;
  const auto start = std::chrono::steady_clock::now();
  auto s = unlock_with(id, "slow", r);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(
      s.error_message().starts_with("partner approval verification failed: verify_approval_token: code: "
                                    "'Deadline expired before operation could "
                                    "complete', message: \"no answer from vantrel_server within "))
      << s.error_message();
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(enabled(id));
  ASSERT_TRUE(cloud.wait_for_closed(kVerify));
  EXPECT_TRUE(cloud.calls(kVerify).front().cancelled);
  // The cloud answers again: the same token is verified anew and pays.
  auto later = unlock_with(id, "slow", r);
  ASSERT_TRUE(later.ok()) << later.error_message();
  EXPECT_FALSE(enabled(id));
}

// The approval switches the profile off, and the round pushing that "off" is on the wire when the
// owner switches the profile on again; the push lands, but its answer is lost. The owner's "on" was
// acknowledged: it stays, here and in the cloud, through the pull that brings the "off" back.
TEST_F(PartnerOverSocket, SwitchedOnWhileThePushOfItsOffLandsWithTheAnswerLostItStaysOn) {
  constexpr const char* kPush = "SyncService/PushChanges";
  const std::string id = create_locked();
  // The cloud's row, when it has one: whether it is on.
  auto cloud_enabled = [&]() -> std::optional<bool> {
    return cloud.with_account(kAccount, [&](fake::Account& a) -> std::optional<bool> {
      auto row = a.profiles.find(id);
      if (row == a.profiles.end() || row->second.deleted) return std::nullopt;
      return row->second.profile.enabled();
    });
  };
  auto eventually = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(
      eventually([&] { return cloud_enabled() == std::optional<bool>(true); }, std::chrono::seconds(20)));
  // The rounds of the create and the switch-on are over (every push and pull answered, no call
  // new for 2 s), so the scripted answer below meets the push of the "off" and not a late one of theirs.
  std::size_t seen = 0;
  auto last_change = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        const auto calls = cloud.calls();
        bool open = false;
        for (const auto& c : calls)
          open = open || ((c.method == kPush || c.method == "SyncService/PullChanges") && !c.closed);
        if (calls.size() != seen || open) {
          seen = calls.size();
          last_change = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - last_change > std::chrono::seconds(2);
      },
      std::chrono::seconds(30)));

  const std::size_t pushes = cloud.calls(kPush).size();
  cloud.script(kPush, fake::delay(std::chrono::milliseconds(800),
                                  fake::apply_then_lose(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")));
  grant(id, "partner-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  pb::UnlockProfileResponse r;
  ASSERT_TRUE(unlock_with(id, "partner-token-1", r).ok());
  ASSERT_FALSE(enabled(id));
  ASSERT_TRUE(cloud.wait_for_calls(kPush, pushes + 1));  // the "off" is on the wire

  pb::SetProfileEnabledRequest on;
  on.set_id(id);
  on.set_enabled(true);
  pb::SetProfileEnabledResponse on_r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->SetProfileEnabled(&ctx, on, &on_r).ok());

  // The lost answer, the pull that brings the "off" back and the rounds after it.
  EXPECT_TRUE(eventually(
      [&] { return cloud.calls(kPush).size() > pushes + 1 && cloud_enabled() == std::optional<bool>(true); },
      std::chrono::seconds(30)))
      << "the cloud's row stayed off\n"
      << daemon.output();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(enabled(id)) << daemon.output();
  EXPECT_EQ(cloud_enabled(), std::optional<bool>(true));
}

// ---- The daemon's own watch: grants arrive on WatchPartnerEvents while no application is open.

constexpr const char* kWatch = "PartnerService/WatchPartnerEvents";
constexpr const char* kClaim = "PartnerService/ClaimUnlockApproval";

class PartnerWatch : public PartnerOverSocket {
 protected:
  // Waits until the `n`-th WatchPartnerEvents call is the one open stream (earlier ones closed).
  void wait_for_stream(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto calls = cloud.calls(kWatch);
      bool earlier_closed = calls.size() >= n;
      for (std::size_t i = 0; earlier_closed && i + 1 < n; ++i) earlier_closed = calls[i].closed;
      if (earlier_closed && calls.size() == n && cloud.open_streams(kWatch) == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "stream " << n << " did not open; calls: " << cloud.calls(kWatch).size();
  }
  void queue_claim(const std::string& partner_token, int kind, bool then_delete = false) {
    pb::ClaimUnlockApprovalResponse claim;
    claim.set_claimed(true);
    claim.set_approval_token(partner_token);
    claim.set_request_id("request-" + std::to_string(++requests_));
    claim.set_kind(static_cast<pb::UnlockRequestKind>(kind));
    claim.set_then_delete(then_delete);
    cloud.with_account(kAccount, [&](fake::Account& a) { a.claims.push_back(claim); });
  }
  void push_grant(const std::string& id) {
    pb::PartnerEvent event;
    event.mutable_unlock_approval_granted()->set_profile_id(id);
    cloud.push(kWatch, event);
  }
  // Whether the profile is off within `wait` (polled).
  bool turns_off(const std::string& id, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (!enabled(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !enabled(id);
  }
  int requests_ = 0;
  // Whether the daemon's output shows `text` within 10 s.
  bool logged(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (daemon.output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(PartnerWatch, NoProfileNeedingAnApprovalOpensNothing) {
  pb::CreateProfileRequest q;
  q.set_name("plain");
  q.mutable_rules()->add_blocked_websites("news.example");
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->CreateProfile(&ctx, q, &r).ok());
  std::this_thread::sleep_for(std::chrono::seconds(6));  // past one 5 s look
  EXPECT_EQ(cloud.calls(kWatch).size(), 0u);
}

TEST_F(PartnerWatch, AGrantSwitchesTheLockedProfileOffWithNoCommandAndItsTokenPaysOnce) {
  const std::string id = create_locked();
  grant(id, "watch-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  queue_claim("watch-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  wait_for_stream(1);
  EXPECT_EQ(*cloud.calls(kWatch)[0].header("authorization"), "Bearer " + token_);
  push_grant(id);
  ASSERT_TRUE(turns_off(id, std::chrono::seconds(10)));
  auto claims = cloud.calls(kClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(*claims[0].header("authorization"), "Bearer " + token_);
  auto sent = claims[0].request_as<pb::ClaimUnlockApprovalRequest>();
  EXPECT_EQ(sent.profile_id(), id);
  EXPECT_FALSE(sent.accepts_edit());
  EXPECT_EQ(cloud.calls(kVerify).size(), 1u);
  EXPECT_TRUE(logged("partner approval: applied with no app involved"));

  // The application hands the same token over later: nothing more is spent.
  pb::UnlockProfileResponse r;
  auto late = unlock_with(id, "watch-token-1", r);
  ASSERT_TRUE(late.ok()) << late.error_message();
  EXPECT_EQ(r.message(), "The partner's approval was already applied by the daemon while the app was away");

  // The cloud hands the same token out again, for another locked profile it would vouch for: the
  // watch claims it, pays nothing and does not even ask for a verdict.
  const std::string other = create_locked();
  grant(other, "watch-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  queue_claim("watch-token-1", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  push_grant(other);
  ASSERT_TRUE(cloud.wait_for_calls(kClaim, 2));
  EXPECT_TRUE(logged("partner approval: the claimed token was spent before; nothing paid"));
  EXPECT_TRUE(enabled(other));
  EXPECT_EQ(cloud.calls(kVerify).size(), 1u);
  const std::string output = daemon.output();
  EXPECT_EQ(output.find("watch-token-1"), std::string::npos);
  EXPECT_EQ(output.find(token_), std::string::npos);
}

TEST_F(PartnerWatch, ABreakGrantPausesWithoutDeletingAndAnUnlockGrantDeletesWhenAsked) {
  const std::string paused = create_locked();
  const std::string deleted = create_locked();
  cloud.with_account(kAccount, [&](fake::Account& a) {
    a.grant(paused, "break-token", pb::UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE, 600);
  });
  grant(deleted, "delete-token", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  wait_for_stream(1);

  queue_claim("break-token", pb::UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE, true);
  push_grant(paused);
  ASSERT_TRUE(logged("partner approval: applied with no app involved"));
  pb::GetProfileRequest g;
  g.set_id(paused);
  pb::ProfileResponse r;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->GetProfile(&ctx, g, &r).ok()) << "a break grant never deletes";
  }
  EXPECT_GT(r.profile().disabled_until_unix(), vantrel_sync::auth::now_unix());
  EXPECT_LE(r.profile().disabled_until_unix(), vantrel_sync::auth::now_unix() + 601);

  queue_claim("delete-token", pb::UNLOCK_REQUEST_KIND_UNLOCK, true);
  push_grant(deleted);
  ASSERT_TRUE(logged("partner approval: deleted, as the request asked"));
  g.set_id(deleted);
  grpc::ClientContext ctx;
  with_deadline(ctx);
  EXPECT_EQ(client->GetProfile(&ctx, g, &r).error_code(), StatusCode::NOT_FOUND);
}

TEST_F(PartnerWatch, KindZeroAndAnInvalidGrantChangeNothingAndThePageHearsOfTheUnverifiedOne) {
  const std::string id = create_locked();
  grpc::ClientContext watch_ctx;
  with_deadline(watch_ctx, std::chrono::seconds(60));
  auto catalog = client->WatchProfileCatalog(&watch_ctx, pb::WatchProfileCatalogRequest{});
  wait_for_stream(1);

  // Claimed, but the cloud does not vouch for the token.
  queue_claim("never-granted", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  push_grant(id);
  pb::ProfileCatalogChange change;
  bool heard = false;
  while (!heard && catalog->Read(&change)) heard = change.reason() == "partner_approval_not_verified";
  EXPECT_TRUE(heard);
  EXPECT_TRUE(logged("partner approval: the server did not verify the claimed token"));
  EXPECT_TRUE(enabled(id));

  // Verified, but of kind 0: a grant that says nothing allows nothing.
  grant(id, "kind-zero", pb::UNLOCK_REQUEST_KIND_UNSPECIFIED);
  queue_claim("kind-zero", pb::UNLOCK_REQUEST_KIND_UNSPECIFIED);
  push_grant(id);
  EXPECT_TRUE(logged("partner approval: verified but refused"));
  EXPECT_EQ(cloud.calls(kVerify).size(), 2u);
  EXPECT_TRUE(enabled(id));
  // Neither ended the stream: both were answered on the first one.
  EXPECT_EQ(cloud.calls(kWatch).size(), 1u);
  watch_ctx.TryCancel();
}

// A cloud that hands an approval out once for the whole account gave it to another caller: the
// grant's own token pays here, once the cloud vouches for it, and not before.
TEST_F(PartnerWatch, WhenTheClaimHandsNothingTheGrantsOwnTokenPaysOnlyWithTheCloudsVerdict) {
  const std::string id = create_locked();
  wait_for_stream(1);
  auto push_grant_with = [&](const std::string& partner_token) {
    pb::PartnerEvent event;
    auto* g = event.mutable_unlock_approval_granted();
    g->set_profile_id(id);
    g->set_approval_token(partner_token);
    g->set_kind(pb::UNLOCK_REQUEST_KIND_UNLOCK);
    cloud.push(kWatch, event);
  };
  push_grant_with("made-up");
  EXPECT_TRUE(logged("partner approval: the server did not verify the claimed token"));
  EXPECT_TRUE(enabled(id));

  grant(id, "granted-elsewhere", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  push_grant_with("granted-elsewhere");
  ASSERT_TRUE(turns_off(id, std::chrono::seconds(10))) << daemon.output();
  EXPECT_EQ(cloud.calls(kClaim).size(), 2u);
  auto verdicts = cloud.calls(kVerify);
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[1].request_as<pb::VerifyApprovalTokenRequest>().approval_token(), "granted-elsewhere");
  EXPECT_EQ(daemon.output().find("granted-elsewhere"), std::string::npos);
}

TEST_F(PartnerWatch, WithTheCloudUnreachableNothingIsPaidAndTheWatchBacksOff) {
  cloud.script(kWatch, fake::busy());
  cloud.script(kClaim, fake::status(StatusCode::UNAVAILABLE, "the claim service is down"));
  cloud.script(kVerify, fake::status(StatusCode::UNAVAILABLE, "the verifier is down"));
  const std::string id = create_locked();
  grant(id, "unreached", pb::UNLOCK_REQUEST_KIND_UNLOCK);
  queue_claim("unreached", pb::UNLOCK_REQUEST_KIND_UNLOCK);

  wait_for_stream(2);  // the first open was refused
  push_grant(id);      // the claim does not reach the server: give up
  wait_for_stream(3);
  push_grant(id);  // claimed; no verdict can be had: give up
  wait_for_stream(4);
  auto opens = cloud.calls(kWatch);
  ASSERT_EQ(opens.size(), 4u);
  auto gap = [&](std::size_t i) { return opens[i].at - opens[i - 1].at; };
  EXPECT_GE(gap(1), std::chrono::milliseconds(950));   // 1 failure in a row: 1-2 s
  EXPECT_GE(gap(2), std::chrono::milliseconds(1950));  // 2: 2-4 s
  EXPECT_GE(gap(3), std::chrono::milliseconds(3950));  // 3: 4-8 s
  EXPECT_TRUE(enabled(id));
  EXPECT_EQ(cloud.calls(kClaim).size(), 2u);
  EXPECT_EQ(cloud.calls(kVerify).size(), 1u);
  EXPECT_TRUE(logged("partner approval: the claim did not reach the server"));
}

TEST_F(PartnerWatch, ANewTokenEndsTheBackOffAtTheNextSecond) {
  for (int i = 0; i < 4; ++i) cloud.script(kWatch, fake::busy());
  create_locked();
  ASSERT_TRUE(cloud.wait_for_calls(kWatch, 4, std::chrono::seconds(30)));  // the 5th waits 8-16 s
  const std::string renewed = fake::make_test_token(
      "https://id.test", "owner", static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 48 * 3600);
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(renewed);
  pb::SetVantrelSyncJwtResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->SetVantrelSyncJwt(&ctx, q, &r).ok());
  const auto handed = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud.wait_for_calls(kWatch, 5, std::chrono::seconds(20)));
  auto opens = cloud.calls(kWatch);
  EXPECT_LT(opens[4].at - handed, std::chrono::milliseconds(5000));
  EXPECT_EQ(*opens[4].header("authorization"), "Bearer " + renewed);
}

// ---- Two computers of one account, and the owner's partner deciding through the cloud as the
// partner's application does.

class TwoComputersAndAPartner : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto far = static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600;
    owner_ = fake::make_test_token("https://id.test", "owner", far);
    partner_ = fake::make_test_token("https://id.test", "partner", far);
    for (auto [d, device] : {std::pair{&a_, "device-a"}, std::pair{&b_, "device-b"}}) {
      d->set_binary("vantrel-daemon-server-test-clock");
      d->set_env("VANTREL_SYNC_URI", cloud.endpoint());
      d->set_env("VANTREL_DEVICE_ID", device);
      d->set_env("VANTREL_TEST_SYNC_JWT", owner_);
      d->unset_env("VANTREL_TEST_PARTNER_TOKENS");
      ASSERT_TRUE(d->start()) << d->output();
    }
    started_ = std::chrono::steady_clock::now();
    ca_ = a_.client();
    cb_ = b_.client();
    partners_ = pb::PartnerService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(cloud.port()), grpc::InsecureChannelCredentials()));
    pb::CreatePartnershipInviteResponse invite;
    ASSERT_TRUE(as(owner_, [&](grpc::ClientContext& c) {
                  return partners_->CreatePartnershipInvite(&c, pb::CreatePartnershipInviteRequest(),
                                                            &invite);
                }).ok());
    pb::AcceptPartnershipInviteRequest accept;
    accept.set_invite_code(invite.invite_code());
    pb::AcceptPartnershipInviteResponse accepted;
    ASSERT_TRUE(as(partner_, [&](grpc::ClientContext& c) {
                  return partners_->AcceptPartnershipInvite(&c, accept, &accepted);
                }).ok());
  }
  void TearDown() override {
    for (auto* d : {&a_, &b_})
      if (d->running()) d->terminate();
  }

  template <class F>
  grpc::Status as(const std::string& token, F&& call) {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ctx.AddMetadata("authorization", "Bearer " + token);
    return call(ctx);
  }
  std::optional<pb::Profile> profile(pb::ProfileService::Stub& c, const std::string& id = {}) {
    pb::GetProfileRequest q;
    q.set_id(id.empty() ? id_ : id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    if (!c.GetProfile(&ctx, q, &r).ok()) return std::nullopt;
    return r.profile();
  }
  bool on(pb::ProfileService::Stub& c, const std::string& id = {}) {
    auto p = profile(c, id);
    return p && p->enabled();
  }
  bool off(pb::ProfileService::Stub& c, const std::string& id = {}) {
    auto p = profile(c, id);
    return p && !p->enabled();
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  }
  void switch_on(pb::ProfileService::Stub& c) {
    pb::SetProfileEnabledRequest q;
    q.set_id(id_);
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(c.SetProfileEnabled(&ctx, q, &r).ok());
  }
  // A password-locked profile that needs a partner's approval, made and switched on at A, and on at B
  // once B pulled it.
  void lock_on_both() {
    pb::CreateProfileRequest q;
    q.set_name("focus");
    q.mutable_rules()->add_blocked_websites("news.example");
    q.mutable_lock()->mutable_password()->set_password("pw");
    q.mutable_lock()->set_lock_type_set(true);
    q.set_require_partner_approval(true);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->CreateProfile(&ctx, q, &r).ok());
    id_ = r.profile().id();
    switch_on(*ca_);
    ASSERT_TRUE(eventually(
        [&] {
          auto p = profile(*cb_);
          return p && p->enabled() && p->has_lock() && p->require_partner_approval();
        },
        std::chrono::seconds(30)))
        << b_.output();
  }
  // The owner asks to switch the profile off, and the partner approves at once; when it was approved.
  std::chrono::steady_clock::time_point ask_and_approve(const std::string& id = {}) {
    pb::CreateUnlockRequestRequest ask;
    ask.set_profile_id(id.empty() ? id_ : id);
    ask.set_message("the deadline is done");
    ask.set_kind(pb::UNLOCK_REQUEST_KIND_UNLOCK);
    pb::CreateUnlockRequestResponse asked;
    EXPECT_TRUE(as(owner_, [&](grpc::ClientContext& c) {
                  return partners_->CreateUnlockRequest(&c, ask, &asked);
                }).ok());
    pb::ApproveUnlockRequestRequest approve;
    approve.set_request_id(asked.request().id());
    pb::ApproveUnlockRequestResponse approved;
    const auto at = std::chrono::steady_clock::now();
    EXPECT_TRUE(as(partner_, [&](grpc::ClientContext& c) {
                  return partners_->ApproveUnlockRequest(&c, approve, &approved);
                }).ok());
    token_ = approved.approval_token();
    return at;
  }
  // Whether both computers are off by `at` + 2 s.
  bool both_off_within_two_seconds_of(std::chrono::steady_clock::time_point at) {
    const auto until = at + std::chrono::seconds(2);
    bool a_off = false, b_off = false;
    while (!(a_off && b_off) && std::chrono::steady_clock::now() < until) {
      a_off = a_off || off(*ca_);
      b_off = b_off || off(*cb_);
      if (!(a_off && b_off)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(a_off) << "A:\n" << a_.output();
    EXPECT_TRUE(b_off) << "B:\n" << b_.output();
    return a_off && b_off;
  }
  // Whether the daemon's output shows `text` within 10 s.
  static bool logged(DaemonProcess& d, std::string_view text) {
    return eventually([&] { return d.output().find(text) != std::string::npos; }, std::chrono::seconds(10));
  }

  static constexpr const char* kWatch = "PartnerService/WatchPartnerEvents";
  static constexpr const char* kClaim = "PartnerService/ClaimUnlockApproval";
  fake::FakeCloud cloud;
  DaemonProcess a_, b_;
  std::unique_ptr<pb::ProfileService::Stub> ca_, cb_;
  std::unique_ptr<pb::PartnerService::Stub> partners_;
  std::string owner_, partner_, id_, token_;
  // When both computers serve: each one's partner watch began looking for a reason to open then.
  std::chrono::steady_clock::time_point started_;
};

// Each computer claims the approval as itself, has the cloud vouch for it and applies it; neither
// waits for the other's row. A restarted computer that is handed the same approval again pays nothing.
TEST_F(TwoComputersAndAPartner, AnApprovalSwitchesBothOffWithinTwoSecondsAndPaysOnceOnEach) {
  lock_on_both();
  ASSERT_TRUE(cloud.wait_for_open_streams(kWatch, 2, std::chrono::seconds(20)));
  ASSERT_TRUE(both_off_within_two_seconds_of(ask_and_approve()));
  EXPECT_TRUE(logged(a_, "partner approval: applied with no app involved"));
  EXPECT_TRUE(logged(b_, "partner approval: applied with no app involved"));
  std::set<std::string> claimed_by;
  for (const auto& c : cloud.calls(kClaim))
    claimed_by.insert(c.request_as<pb::ClaimUnlockApprovalRequest>().device_id());
  EXPECT_EQ(claimed_by, (std::set<std::string>{"device-a", "device-b"}));

  // On again at A, which reaches B; B restarts, and the cloud hands B the same approval again.
  switch_on(*ca_);
  ASSERT_TRUE(eventually([&] { return on(*cb_); }, std::chrono::seconds(30))) << b_.output();
  ASSERT_TRUE(b_.terminate().has_value());
  pb::ClaimUnlockApprovalResponse again;
  again.set_claimed(true);
  again.set_approval_token(token_);
  again.set_kind(pb::UNLOCK_REQUEST_KIND_UNLOCK);
  cloud.with_account(kAccount, [&](fake::Account& a) { a.claims.push_back(again); });
  ASSERT_TRUE(b_.start()) << b_.output();
  cb_ = b_.client();
  EXPECT_TRUE(logged(b_, "partner approval: the claimed token was spent before; nothing paid"))
      << b_.output();
  EXPECT_TRUE(on(*cb_));
  EXPECT_TRUE(on(*ca_));
}

// The approval is given while neither computer's watch is open yet: each claims it as its watch opens.
TEST_F(TwoComputersAndAPartner, AnApprovalGivenBeforeEitherWatchOpenedSwitchesBothOffWithinTwoSeconds) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  cloud.script_times(kWatch, 2, fake::held(release));
  lock_on_both();
  ASSERT_TRUE(cloud.wait_for_calls(kWatch, 2, std::chrono::seconds(20)));
  ASSERT_EQ(cloud.open_streams(kWatch), 0u);
  const auto approved = ask_and_approve();
  release->store(true);
  EXPECT_TRUE(both_off_within_two_seconds_of(approved));
}

// The approval is given while the profile is still off, so no watch is open on either computer; once
// it is switched on and reaches the other, each opens its watch within moments and claims the
// approval there: both are off within 2 s of the profile being on on both.
TEST_F(TwoComputersAndAPartner, AnApprovalGivenBeforeTheProfileCouldBePaidSwitchesBothOffWithinTwoSeconds) {
  pb::CreateProfileRequest q;
  q.set_name("focus");
  q.mutable_rules()->add_blocked_websites("news.example");
  q.mutable_lock()->mutable_password()->set_password("pw");
  q.mutable_lock()->set_lock_type_set(true);
  q.set_require_partner_approval(true);
  pb::ProfileResponse r;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->CreateProfile(&ctx, q, &r).ok());
  }
  id_ = r.profile().id();
  ASSERT_TRUE(eventually([&] { return profile(*cb_).has_value(); }, std::chrono::seconds(30))) << b_.output();
  ask_and_approve();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(cloud.calls(kWatch).size(), 0u) << "a watch opened for a profile that is off";
  // Switched on half a second past a whole five seconds since the watches began looking: a watch that
  // looked for a reason to open only every five seconds would have just missed it.
  const auto since = std::chrono::steady_clock::now() - started_;
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(since).count() / 5 + 1;
  std::this_thread::sleep_until(started_ + std::chrono::seconds(5 * periods) +
                                std::chrono::milliseconds(500));
  switch_on(*ca_);
  // B holds it on from here (unless A's payment already went round).
  ASSERT_TRUE(eventually([&] { return on(*cb_) || off(*ca_); }, std::chrono::seconds(30))) << b_.output();
  const auto both_on = std::chrono::steady_clock::now();
  EXPECT_TRUE(both_off_within_two_seconds_of(both_on));
}

// The approval is for a profile made on a third computer, whose row neither computer had pulled when
// the grant's event came: each claims it once the row arrives.
TEST_F(TwoComputersAndAPartner, AnApprovalForAProfileNotYetPulledSwitchesItOffOnBothOnceItArrives) {
  lock_on_both();
  ASSERT_TRUE(cloud.wait_for_open_streams(kWatch, 2, std::chrono::seconds(20)));
  std::string second = id_;
  second.back() = second.back() == '0' ? '1' : '0';
  const std::uint64_t revision = cloud.with_account(kAccount, [&](fake::Account& a) {
    pb::Profile copy = a.profiles.at(id_).profile;
    copy.set_id(second);
    copy.set_name("from elsewhere");
    return a.put_profile(copy);
  });
  // The grant's events go out before the approval's answer reaches the test, and so before the ring
  // below, on the connection each computer shares between its partner stream and its doorbell.
  ask_and_approve(second);
  EXPECT_FALSE(profile(*ca_, second).has_value());
  EXPECT_FALSE(profile(*cb_, second).has_value());

  pb::SyncAccountUpdated ring;
  ring.set_head_revision(revision);
  ring.set_origin_device_id("device-c");
  cloud.push("SyncService/WatchSyncUpdates", ring, kAccount);
  EXPECT_TRUE(eventually([&] { return off(*ca_, second); }, std::chrono::seconds(10))) << a_.output();
  EXPECT_TRUE(eventually([&] { return off(*cb_, second); }, std::chrono::seconds(10))) << b_.output();
  EXPECT_TRUE(on(*ca_));
  EXPECT_TRUE(on(*cb_));
}

}  // namespace
}  // namespace vantrel_tests
