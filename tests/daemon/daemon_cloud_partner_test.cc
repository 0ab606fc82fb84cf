// The daemon verifies partner tokens with the cloud: the test-clock daemon over its socket, holding a
// sync token, with the fake cloud (in this process) as its cloud. Approved, refused, unanswered,
// kind 0, and a replayed token.
#include <gtest/gtest.h>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using grpc::StatusCode;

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

}  // namespace
}  // namespace vantrel_tests
