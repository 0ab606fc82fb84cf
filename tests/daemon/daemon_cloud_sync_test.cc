// Two real daemons of one account over their sockets, with the fake cloud in this process: a profile
// created on one reaches the other through the doorbell, and the vault key goes from the device that
// minted it to the one that asked, only to the key the user was shown.
#include <gtest/gtest.h>

#include <thread>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

constexpr const char* kAccount = "https://id.test|owner";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = fake::make_test_token("https://id.test", "owner",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600);
    for (auto [d, id] : {std::pair{&a_, "device-a"}, std::pair{&b_, "device-b"}}) {
      d->set_env("VANTREL_SYNC_URI", cloud_.endpoint());
      d->set_env("VANTREL_DEVICE_ID", id);
      d->unset_env("VANTREL_TEST_SYNC_JWT");
      ASSERT_TRUE(d->start()) << d->output();
    }
    ca_ = a_.client();
    cb_ = b_.client();
  }
  void TearDown() override {
    for (auto* d : {&a_, &b_})
      if (d->running()) d->terminate();
  }
  void sign_in(pb::ProfileService::Stub& c) {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(token_);
    q.set_interactive(true);
    pb::SetVantrelSyncJwtResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    auto s = c.SetVantrelSyncJwt(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.credential_held());
  }
  pb::GetVaultEnrollmentStateResponse state(pb::ProfileService::Stub& c) {
    pb::GetVaultEnrollmentStateResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_TRUE(c.GetVaultEnrollmentState(&ctx, pb::GetVaultEnrollmentStateRequest(), &r).ok());
    return r;
  }
  grpc::Status list(pb::ProfileService::Stub& c, pb::ListPendingVaultEnrollmentsResponse& r) {
    grpc::ClientContext ctx;
    with_deadline(ctx, 40s);
    return c.ListVaultEnrollments(&ctx, pb::ListPendingVaultEnrollmentsRequest(), &r);
  }
  grpc::Status approve(pb::ProfileService::Stub& c, const std::string& id) {
    pb::VaultEnrollmentDecisionRequest q;
    q.set_device_id(id);
    pb::VaultEnrollmentDecisionResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 40s);
    return c.ApproveVaultEnrollment(&ctx, q, &r);
  }
  std::optional<std::string> unseal(pb::ProfileService::Stub& c, const std::string& blob) {
    pb::UnsealGeofenceDefinitionRequest q;
    q.set_geofence_id("home");
    q.set_sealed_blob(blob);
    pb::UnsealGeofenceDefinitionResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = c.UnsealGeofenceDefinition(&ctx, q, &r);
    if (!s.ok() || !r.unsealed()) return std::nullopt;
    return r.plaintext();
  }

  fake::FakeCloud cloud_;
  DaemonProcess a_, b_;
  std::unique_ptr<pb::ProfileService::Stub> ca_, cb_;
  std::string token_;
};

TEST_F(TwoDaemons, TheFirstDeviceMintsTheSecondWaitsAndAnApprovalToTheShownKeyLetsItIn) {
  sign_in(*ca_);
  ASSERT_TRUE(eventually([&] { return state(*ca_).holds_vault_key(); })) << a_.output();
  EXPECT_EQ(state(*ca_).status(), pb::VAULT_ENROLLMENT_STATUS_APPROVED);
  pb::SealGeofenceDefinitionRequest seal;
  seal.set_geofence_id("home");
  seal.set_plaintext("52.37,4.89,150");
  pb::SealGeofenceDefinitionResponse sealed;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = ca_->SealGeofenceDefinition(&ctx, seal, &sealed);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  sign_in(*cb_);
  ASSERT_TRUE(eventually([&] { return state(*cb_).status() == pb::VAULT_ENROLLMENT_STATUS_PENDING; }))
      << b_.output();
  EXPECT_FALSE(state(*cb_).holds_vault_key());
  EXPECT_FALSE(unseal(*cb_, sealed.sealed_blob())) << "no key yet";
  const std::string b_fingerprint = state(*cb_).key_fingerprint();
  ASSERT_FALSE(b_fingerprint.empty());

  pb::ListPendingVaultEnrollmentsResponse shown;
  ASSERT_TRUE(list(*ca_, shown).ok());
  ASSERT_EQ(shown.enrollments_size(), 1);
  EXPECT_EQ(shown.enrollments(0).device_id(), "device-b");
  EXPECT_EQ(shown.enrollments(0).key_fingerprint(), b_fingerprint);

  // The cloud swaps in another key after the user compared fingerprints: nothing is wrapped to it.
  cloud_.with_account(kAccount, [](fake::Account& acc) {
    acc.vault_devices["device-b"].listed_public_key = acc.vault_devices["device-a"].public_key;
  });
  auto swapped = approve(*ca_, "device-b");
  EXPECT_EQ(swapped.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(swapped.error_message().find("changed since it was shown"), std::string::npos)
      << swapped.error_message();
  EXPECT_TRUE(cloud_.calls("SyncService/ApproveVaultEnrollment").empty());

  cloud_.with_account(kAccount,
                      [](fake::Account& acc) { acc.vault_devices["device-b"].listed_public_key.reset(); });
  ASSERT_TRUE(list(*ca_, shown).ok());
  auto approved = approve(*ca_, "device-b");
  ASSERT_TRUE(approved.ok()) << approved.error_message();

  // B's next doorbell turn finds the wrapped key.
  cloud_.end_streams("SyncService/WatchSyncUpdates", grpc::StatusCode::UNAVAILABLE, "restarting");
  ASSERT_TRUE(eventually([&] { return state(*cb_).holds_vault_key(); })) << b_.output();
  EXPECT_EQ(state(*cb_).status(), pb::VAULT_ENROLLMENT_STATUS_APPROVED);
  EXPECT_EQ(unseal(*cb_, sealed.sealed_blob()), std::optional<std::string>("52.37,4.89,150"))
      << "the same key on both devices";
}

TEST_F(TwoDaemons, AProfileCreatedOnOneReachesTheOtherThroughTheDoorbell) {
  sign_in(*ca_);
  sign_in(*cb_);
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s));

  grpc::ClientContext watch_ctx;
  auto watch = cb_->WatchProfileCatalog(&watch_ctx, pb::WatchProfileCatalogRequest());
  std::atomic<bool> cloud_change{false};
  std::thread reader([&] {
    pb::ProfileCatalogChange change;
    while (watch->Read(&change))
      if (change.reason() == "cloud_sync") cloud_change = true;
  });

  pb::CreateProfileRequest q;
  q.set_name("from A");
  q.mutable_rules()->add_blocked_websites("news.example");
  pb::ProfileResponse made;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->CreateProfile(&ctx, q, &made).ok());
  }
  const std::string id = made.profile().id();
  ASSERT_TRUE(eventually([&] {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) { return acc.profiles.count(id) == 1; });
  })) << a_.output();
  bool upserted = false;
  for (const auto& call : cloud_.calls("SyncService/PushChanges")) {
    const auto push = call.request_as<pb::PushChangesRequest>();
    for (const auto& w : push.writes())
      upserted = upserted || (w.has_upsert() && w.upsert().profile().id() == id);
  }
  EXPECT_TRUE(upserted);

  auto b_has = [&] {
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return cb_->GetProfile(&ctx, g, &r).ok() && r.profile().name() == "from A";
  };
  ASSERT_TRUE(eventually(b_has)) << b_.output();
  EXPECT_TRUE(eventually([&] { return cloud_change.load(); }, 10s));
  watch_ctx.TryCancel();
  reader.join();
}

}  // namespace
}  // namespace vantrel_tests
