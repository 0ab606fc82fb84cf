// Two real daemons of one account over their sockets, with the fake cloud in this process: a profile
// created on one reaches the other through the doorbell, and the vault key goes from the device that
// minted it to the one that asked, only to the key the user was shown. On a locked profile, a way out
// paid on one (an edit, a turn-off) reaches the other, crossing paid edits settle in a few pushes, and
// a loosening nothing paid for is withheld on both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/locks/paid_edit.h"
#include "core/proto_form.h"
#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/idp/fake_idp.h"
#include "tests/fakes/network_manager/mock_network_manager.h"
#include "tests/privileged/netns_test_clock.h"

namespace vantrel_tests {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace idp = vantrel_test::fake_idp;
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
    // Both devices see one Wi-Fi network, when this machine can run the NetworkManager stand-in: their
    // captures of it are hashed with the vault key, so equal hashes mean the same key.
    if (vantrel_test::fake_network_manager::missing_parts().empty()) {
      auto started = vantrel_test::fake_network_manager::MockNetworkManager::start();
      ASSERT_TRUE(started) << started.error().message;
      nm_ = std::move(*started);
      const std::string device = nm_->add_wifi_device();
      nm_->associate(device, nm_->add_access_point(device, "n", "Office", "AA:BB:CC:DD:EE:01", 2437, 70));
    }
    for (auto [d, id] : {std::pair{&a_, "device-a"}, std::pair{&b_, "device-b"}}) {
      if (nm_) {
        d->set_binary("vantrel-daemon-server-test-clock");
        d->set_env("VANTREL_TEST_SYSTEM_BUS", nm_->bus_address());
      }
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
  void sign_in(pb::ProfileService::Stub& c) { sign_in_with(c, token_); }
  void sign_in_with(pb::ProfileService::Stub& c, const std::string& token) {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(token);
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

  pb::CaptureCurrentNetworkResponse capture(pb::ProfileService::Stub& c) {
    pb::CaptureCurrentNetworkResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 20s);
    auto s = c.CaptureCurrentNetwork(&ctx, pb::CaptureCurrentNetworkRequest(), &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }

  std::unique_ptr<vantrel_test::fake_network_manager::MockNetworkManager> nm_;
  fake::FakeCloud cloud_;
  DaemonProcess a_, b_;
  std::unique_ptr<pb::ProfileService::Stub> ca_, cb_;
  std::string token_;
};

TEST_F(TwoDaemons, TheFirstDeviceMintsTheSecondWaitsAndAnApprovalToTheShownKeyLetsItIn) {
  sign_in(*ca_);
  // The key is stored before the bootstrap's outcome is recorded: both are waited for.
  ASSERT_TRUE(eventually([&] {
    const auto now = state(*ca_);
    return now.holds_vault_key() && now.status() == pb::VAULT_ENROLLMENT_STATUS_APPROVED;
  })) << a_.output();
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
  std::string a_hash;
  if (nm_) {
    auto captured = capture(*ca_);
    EXPECT_EQ(captured.status(), pb::CAPTURE_NETWORK_STATUS_CAPTURED_BSSID);
    ASSERT_EQ(captured.bssid_hashes_size(), 1);
    a_hash = captured.bssid_hashes(0);
  }

  sign_in(*cb_);
  ASSERT_TRUE(eventually([&] { return state(*cb_).status() == pb::VAULT_ENROLLMENT_STATUS_PENDING; }))
      << b_.output();
  EXPECT_FALSE(state(*cb_).holds_vault_key());
  EXPECT_FALSE(unseal(*cb_, sealed.sealed_blob())) << "no key yet";
  if (nm_) {
    auto before = capture(*cb_);
    EXPECT_EQ(before.status(), pb::CAPTURE_NETWORK_STATUS_UNAVAILABLE);
    EXPECT_EQ(before.bssid_hashes_size(), 0) << "no key yet";
  }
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
  // The key is stored before the bootstrap's outcome is recorded: both are waited for.
  ASSERT_TRUE(eventually([&] {
    const auto now = state(*cb_);
    return now.holds_vault_key() && now.status() == pb::VAULT_ENROLLMENT_STATUS_APPROVED;
  })) << b_.output();
  EXPECT_EQ(unseal(*cb_, sealed.sealed_blob()), std::optional<std::string>("52.37,4.89,150"))
      << "the same key on both devices";
  if (nm_) {
    auto after = capture(*cb_);
    EXPECT_EQ(after.status(), pb::CAPTURE_NETWORK_STATUS_CAPTURED_BSSID);
    ASSERT_EQ(after.bssid_hashes_size(), 1);
    EXPECT_EQ(after.bssid_hashes(0), a_hash) << "B's hash of the same network equals A's";
  } else {
    GTEST_LOG_(INFO) << "no NetworkManager stand-in here: the hashes were not compared";
  }
}

// The device identity calls over the daemon's socket: a name set is the name this device reports,
// and the account's devices are listed from the cloud once this one has registered there.
TEST_F(TwoDaemons, ADeviceNameIsKeptAndTheAccountsDevicesAreListed) {
  pb::SetCloudSyncDeviceNameRequest name;
  name.set_device_name("Desk");
  pb::SetCloudSyncDeviceNameResponse named;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = ca_->SetCloudSyncDeviceName(&ctx, name, &named);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(named.ok());
  }
  pb::GetCloudSyncDeviceIdResponse id;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->GetCloudSyncDeviceId(&ctx, pb::GetCloudSyncDeviceIdRequest(), &id).ok());
  }
  EXPECT_EQ(id.device_id(), "device-a");
  EXPECT_EQ(id.device_name(), "Desk");

  // Signed out, the list is refused; signed in, it holds this device once its key is registered.
  {
    pb::ListVantrelSyncDevicesResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_FALSE(ca_->ListVantrelSyncDevices(&ctx, pb::ListVantrelSyncDevicesRequest(), &r).ok());
  }
  sign_in(*ca_);
  EXPECT_TRUE(eventually([&] {
    pb::ListVantrelSyncDevicesResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 20s);
    if (!ca_->ListVantrelSyncDevices(&ctx, pb::ListVantrelSyncDevicesRequest(), &r).ok()) return false;
    for (const auto& d : r.devices())
      if (d.device_id() == "device-a") return true;
    return false;
  }));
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

// Three rings in one burst while a round runs give one round: the first ring's round is slow, the
// burst queues behind it and is answered by one more round.
TEST_F(TwoDaemons, ThreeRingsInOneBurstGiveOneRound) {
  sign_in(*cb_);
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 1, 30s));
  constexpr const char* kPull = "SyncService/PullChanges";
  // The sign-in's own rounds end first: no pull for 3 s.
  std::size_t pulls = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = cloud_.calls(kPull).size();
    const bool quiet = now == pulls && now > 0;
    pulls = now;
    if (!quiet) std::this_thread::sleep_for(3s);
    return quiet;
  }));
  auto ring = [&](std::uint64_t head) {
    pb::SyncAccountUpdated r;
    r.set_head_revision(head);
    r.set_origin_device_id("device-elsewhere");
    cloud_.push("SyncService/WatchSyncUpdates", r, kAccount);
  };
  cloud_.script(kPull, fake::delay(2000ms));
  ring(100);
  ASSERT_TRUE(cloud_.wait_for_calls(kPull, pulls + 1));
  ring(101);
  ring(102);
  ring(103);
  // The slow round ends at 2 s; the burst's round follows it at once.
  ASSERT_TRUE(cloud_.wait_for_calls(kPull, pulls + 2));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(cloud_.calls(kPull).size(), pulls + 2) << b_.output();
  EXPECT_TRUE(eventually(
      [&] {
        return b_.output().find("cloud_sync: folded queued doorbells into one round") != std::string::npos;
      },
      5s));
}

std::string create_profile(pb::ProfileService::Stub& c, const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_blocked_websites(name + ".example");
  pb::ProfileResponse made;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  auto s = c.CreateProfile(&ctx, q, &made);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return made.profile().id();
}

bool holds(pb::ProfileService::Stub& c, const std::string& id) {
  pb::GetProfileRequest g;
  g.set_id(id);
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  return c.GetProfile(&ctx, g, &r).ok();
}

pb::GetCloudSyncStatusResponse sync_status(pb::ProfileService::Stub& c) {
  pb::GetCloudSyncStatusResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  EXPECT_TRUE(c.GetCloudSyncStatus(&ctx, pb::GetCloudSyncStatusRequest(), &r).ok());
  return r;
}

// B's network goes down; each side makes an edit; once the network is back both converge by
// themselves, with no further write on either side.
TEST_F(TwoDaemons, EditsMadeWhileOneWasOfflineConvergeOnceItsNetworkIsBack) {
  // B signs in with a token of its own (same account), so that the fake cloud can cut B off alone.
  const std::string b_token = fake::make_test_token(
      "https://id.test", "owner", static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600 + 1);
  sign_in(*ca_);
  sign_in_with(*cb_, b_token);
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s));
  const std::string before = create_profile(*ca_, "before");
  ASSERT_TRUE(eventually([&] { return holds(*cb_, before); })) << b_.output();
  ASSERT_TRUE(eventually([&] { return sync_status(*cb_).last_success_unix_ms() > 0; }));

  cloud_.set_offline(b_token, true);
  auto b_calls_refused = [&] {
    std::size_t n = 0;
    for (const auto& call : cloud_.calls("SyncService/PushChanges")) {
      const std::string* auth = call.header("authorization");
      if (auth && *auth == "Bearer " + b_token && call.answered_status == 14) ++n;
    }
    return n;
  };
  const std::string from_a = create_profile(*ca_, "from-a");
  ASSERT_TRUE(eventually([&] {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) { return acc.profiles.count(from_a) == 1; });
  })) << a_.output();
  const std::string from_b = create_profile(*cb_, "from-b");
  // B's round failed while it was offline (and is retried after a back-off).
  ASSERT_TRUE(eventually([&] { return b_calls_refused() >= 1; })) << b_.output();
  EXPECT_FALSE(holds(*cb_, from_a));
  EXPECT_FALSE(holds(*ca_, from_b));

  cloud_.set_offline(b_token, false);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return holds(*ca_, from_b) && holds(*cb_, from_a); }, 30s))
      << "A:\n"
      << a_.output() << "\nB:\n"
      << b_.output();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  GTEST_LOG_(INFO) << "converged " << took.count() << " ms after the network came back";
  // The window's sync status says when the last round succeeded: after the network came back.
  const auto status = sync_status(*cb_);
  EXPECT_GE(status.last_success_unix_ms(),
            static_cast<std::int64_t>(vantrel_sync::auth::now_unix() - took.count() / 1000 - 5) * 1000);
  EXPECT_EQ(status.unreadable_rows(), 0u);
}

grpc::Status delete_profile(pb::ProfileService::Stub& c, const std::string& id) {
  pb::DeleteProfileRequest q;
  q.set_id(id);
  pb::DeleteProfileResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  return c.DeleteProfile(&ctx, q, &r);
}

// Stores `p` whole through UpdateProfile: a profile that is gone is made again with its id.
grpc::Status put_profile(pb::ProfileService::Stub& c, const pb::Profile& p) {
  pb::UpdateProfileRequest q;
  *q.mutable_profile() = p;
  pb::ProfileResponse r;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  return c.UpdateProfile(&ctx, q, &r);
}

// A profile deleted and made again with the same id: its push meets the cloud's delete and is
// refused; the round that settles the refusal is followed by one that pushes it again at once, so
// it reaches the other computer with no other write anywhere.
TEST_F(TwoDaemons, AProfileDeletedAndMadeAgainWithItsIdReachesTheOtherWithinFiveSeconds) {
  sign_in(*ca_);
  sign_in(*cb_);
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s));
  const std::string id = create_profile(*ca_, "again");
  ASSERT_TRUE(eventually([&] { return holds(*cb_, id); })) << b_.output();
  pb::Profile kept;
  {
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->GetProfile(&ctx, g, &r).ok());
    kept = r.profile();
  }
  ASSERT_TRUE(delete_profile(*ca_, id).ok());
  ASSERT_TRUE(eventually([&] {
    return !holds(*cb_, id) && cloud_.with_account(kAccount, [&](fake::Account& acc) {
      return acc.profiles.count(id) == 1 && acc.profiles.at(id).deleted;
    });
  })) << "A:\n"
      << a_.output() << "\nB:\n"
      << b_.output();
  // Both at rest: nothing else is written anywhere from here on.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(put_profile(*ca_, kept).ok());
  const auto made = std::chrono::steady_clock::now();
  const bool arrived = eventually([&] { return holds(*cb_, id); }, 5s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
  GTEST_LOG_(INFO) << "made again on A; on B " << (arrived ? std::to_string(took.count()) + " ms" : "not")
                   << " later";
  EXPECT_TRUE(arrived) << "A:\n" << a_.output() << "\nB:\n" << b_.output();
  EXPECT_NE(a_.output().find("push conflict \u2014 rebasing onto server revision and retrying"),
            std::string::npos)
      << "the push met the cloud's delete";
  EXPECT_TRUE(
      cloud_.with_account(kAccount, [&](fake::Account& acc) { return !acc.profiles.at(id).deleted; }));
}

// A write made with the account's token straight to the cloud (the locked profile without its lock,
// its rules emptied) is judged by each daemon as the same edit made there: both keep the lock, and
// the cloud holds the locked row again.
TEST_F(TwoDaemons, ACraftedPushOfAnUnlockedCopyLeavesBothLockedAndTheCloudHoldingTheLockedRow) {
  sign_in(*ca_);
  sign_in(*cb_);
  ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s));
  pb::CreateProfileRequest q;
  q.set_name("locked");
  q.mutable_rules()->add_blocked_websites("news.example");
  q.mutable_lock()->mutable_password()->set_password("pw");
  q.mutable_lock()->set_lock_type_set(true);
  pb::ProfileResponse made;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = ca_->CreateProfile(&ctx, q, &made);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  const std::string id = made.profile().id();
  {
    pb::SetProfileEnabledRequest on;
    on.set_id(id);
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->SetProfileEnabled(&ctx, on, &r).ok());
  }
  auto locked_on = [&](pb::ProfileService::Stub& c) {
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return c.GetProfile(&ctx, g, &r).ok() && r.profile().enabled() && r.profile().has_lock() &&
           r.profile().rules().blocked_websites_size() == 1;
  };
  ASSERT_TRUE(eventually([&] { return locked_on(*cb_); })) << b_.output();

  const std::uint64_t crafted_at = cloud_.with_account(kAccount, [&](fake::Account& acc) {
    pb::Profile crafted = acc.profiles.at(id).profile;
    crafted.clear_lock();
    crafted.mutable_rules()->clear_blocked_websites();
    return acc.put_profile(crafted);
  });
  pb::SyncAccountUpdated ring;
  ring.set_head_revision(crafted_at);
  ring.set_origin_device_id("device-elsewhere");
  cloud_.push("SyncService/WatchSyncUpdates", ring, kAccount);

  auto cloud_locked_again = [&] {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) {
      const auto& row = acc.profiles.at(id);
      return row.revision > crafted_at && row.profile.has_lock() &&
             row.profile.rules().blocked_websites_size() == 1;
    });
  };
  EXPECT_TRUE(eventually(cloud_locked_again)) << "A:\n" << a_.output() << "\nB:\n" << b_.output();
  // Both keep enforcing the lock, and still do once the pushed-back row went round.
  EXPECT_TRUE(locked_on(*ca_));
  EXPECT_TRUE(locked_on(*cb_));
  ASSERT_TRUE(eventually([&] {
    return a_.output().find("cloud_sync: pull + push round complete") != std::string::npos ||
           a_.output().find("cloud_sync: pull saved; nothing to push") != std::string::npos;
  }));
  EXPECT_TRUE(locked_on(*ca_));
  EXPECT_TRUE(locked_on(*cb_));
  EXPECT_TRUE(cloud_locked_again());
  const std::string logs = a_.output() + b_.output();
  EXPECT_NE(logs.find("a pulled change to a profile a lock on this device restricts was refused"),
            std::string::npos);
}

// A password-locked profile, on, on both daemons: what the tests below pay their ways out of.
class TwoDaemonsLocked : public TwoDaemons {
 protected:
  void SetUp() override {
    TwoDaemons::SetUp();
    if (HasFatalFailure()) return;
    b_token_ =
        fake::make_test_token("https://id.test", "owner",
                              static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600 + 1);
    sign_in(*ca_);
    sign_in_with(*cb_, b_token_);
    ASSERT_TRUE(cloud_.wait_for_open_streams("SyncService/WatchSyncUpdates", 2, 30s));
    pb::CreateProfileRequest q;
    q.set_name("locked");
    for (const char* site : {"one.example", "two.example", "three.example"})
      q.mutable_rules()->add_blocked_websites(site);
    q.mutable_lock()->mutable_password()->set_password("pw");
    q.mutable_lock()->set_lock_type_set(true);
    pb::ProfileResponse made;
    {
      grpc::ClientContext ctx;
      with_deadline(ctx);
      auto st = ca_->CreateProfile(&ctx, q, &made);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    id_ = made.profile().id();
    pb::SetProfileEnabledRequest on;
    on.set_id(id_);
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(ca_->SetProfileEnabled(&ctx, on, &r).ok());
    ASSERT_TRUE(eventually([&] {
      auto p = get(*cb_);
      return p && p->enabled() && p->has_lock();
    })) << b_.output();
  }

  std::optional<pb::Profile> get(pb::ProfileService::Stub& c) {
    pb::GetProfileRequest g;
    g.set_id(id_);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    if (!c.GetProfile(&ctx, g, &r).ok()) return std::nullopt;
    return r.profile();
  }
  pb::Profile cloud_row() {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) { return acc.profiles.at(id_).profile; });
  }
  grpc::Status pay(pb::ProfileService::Stub& c, bool for_edit) {
    pb::UnlockProfileRequest q;
    q.set_profile_id(id_);
    q.mutable_unlock_data()->mutable_password()->set_password("pw");
    q.set_for_edit(for_edit);
    pb::UnlockProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return c.UnlockProfile(&ctx, q, &r);
  }
  grpc::Status update(pb::ProfileService::Stub& c, const std::function<void(pb::Profile&)>& edit) {
    auto p = get(c);
    if (!p) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no profile");
    edit(*p);
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = *p;
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return c.UpdateProfile(&ctx, q, &r);
  }
  static std::vector<std::string> sites(const pb::Profile& p) {
    return {p.rules().blocked_websites().begin(), p.rules().blocked_websites().end()};
  }
  std::size_t pushes() { return cloud_.calls("SyncService/PushChanges").size(); }
  // Nothing is pushed for a while: both daemons have settled.
  bool quiet_for(std::chrono::seconds span) {
    std::size_t seen = pushes();
    return eventually(
        [&] {
          const std::size_t now = pushes();
          if (now != seen) {
            seen = now;
            return false;
          }
          std::this_thread::sleep_for(span);
          return pushes() == seen;
        },
        60s);
  }
  std::string logs() { return "A:\n" + a_.output() + "\nB:\n" + b_.output(); }

  // Writes the cloud's row changed by `change` straight into the account (as anyone with the
  // account's token can) and rings both daemons; the revision it landed at.
  std::uint64_t craft(const std::function<void(pb::Profile&)>& change) {
    const std::uint64_t at = cloud_.with_account(kAccount, [&](fake::Account& acc) {
      pb::Profile crafted = acc.profiles.at(id_).profile;
      change(crafted);
      return acc.put_profile(crafted);
    });
    pb::SyncAccountUpdated ring;
    ring.set_head_revision(at);
    ring.set_origin_device_id("device-elsewhere");
    cloud_.push("SyncService/WatchSyncUpdates", ring, kAccount);
    return at;
  }
  // The cloud holds a locked row that is on, written after `since`, with `sites` sites.
  bool cloud_locked_again(std::uint64_t since, int sites) {
    return cloud_.with_account(kAccount, [&](fake::Account& acc) {
      const auto& row = acc.profiles.at(id_);
      return row.revision > since && row.profile.has_lock() && row.profile.enabled() &&
             row.profile.rules().blocked_websites_size() == sites;
    });
  }
  bool locked_on(pb::ProfileService::Stub& c, int sites) {
    auto p = get(c);
    return p && p->enabled() && p->has_lock() && p->rules().blocked_websites_size() == sites;
  }
  // What the daemons refuse leaves both locked and on, and the cloud holding that row again.
  void expect_withheld_on_both(std::uint64_t crafted_at, int sites) {
    EXPECT_TRUE(eventually([&] { return cloud_locked_again(crafted_at, sites); })) << logs();
    ASSERT_TRUE(quiet_for(2s)) << logs();
    EXPECT_TRUE(locked_on(*ca_, sites)) << logs();
    EXPECT_TRUE(locked_on(*cb_, sites)) << logs();
    EXPECT_TRUE(cloud_locked_again(crafted_at, sites));
  }

  std::string b_token_;
  std::string id_;
};

static void drop(pb::Profile& p, const std::string& site) {
  auto* list = p.mutable_rules()->mutable_blocked_websites();
  for (int i = 0; i < list->size(); ++i)
    if (list->Get(i) == site) {
      list->erase(list->begin() + i);
      return;
    }
}

// B pays for an edit and drops a site: A takes the row, and B keeps what it saved.
TEST_F(TwoDaemonsLocked, APaidEditPassOnOneReachesTheOtherAndStaysOnTheOneThatPaid) {
  ASSERT_TRUE(pay(*cb_, true).ok());
  auto saved = update(*cb_, [](pb::Profile& p) { drop(p, "two.example"); });
  ASSERT_TRUE(saved.ok()) << saved.error_message();
  const std::vector<std::string> want = {"one.example", "three.example"};
  auto everywhere = [&] {
    auto a = get(*ca_), b = get(*cb_);
    return a && b && sites(*a) == want && sites(*b) == want && sites(cloud_row()) == want;
  };
  ASSERT_TRUE(eventually(everywhere)) << logs();
  ASSERT_TRUE(quiet_for(3s)) << logs();
  EXPECT_TRUE(everywhere()) << logs();
  EXPECT_TRUE(get(*ca_)->enabled());
  EXPECT_TRUE(get(*ca_)->has_lock());
  EXPECT_NE(a_.output().find("paid for on another device for this lock"), std::string::npos);
  EXPECT_EQ(logs().find("was refused"), std::string::npos) << logs();
}

// B pays to switch the profile off: A goes off too, and it stays off on both through an edit on A
// and then one on B, each of which reaches the other.
TEST_F(TwoDaemonsLocked, APaidTurnOffStaysOffOnBothThroughLaterEditsOnEither) {
  ASSERT_TRUE(pay(*cb_, false).ok());
  ASSERT_TRUE(eventually([&] { return !get(*ca_)->enabled(); })) << logs();
  ASSERT_TRUE(
      update(*ca_, [](pb::Profile& p) { p.mutable_rules()->add_blocked_websites("from-a.example"); }).ok());
  ASSERT_TRUE(eventually([&] { return sites(*get(*cb_)).size() == 4; })) << logs();
  ASSERT_TRUE(
      update(*cb_, [](pb::Profile& p) { p.mutable_rules()->add_blocked_websites("from-b.example"); }).ok());
  const std::vector<std::string> want = {"one.example", "two.example", "three.example", "from-a.example",
                                         "from-b.example"};
  auto settled = [&] {
    auto a = get(*ca_), b = get(*cb_);
    const pb::Profile c = cloud_row();
    return a && b && sites(*a) == want && sites(*b) == want && sites(c) == want && !a->enabled() &&
           !b->enabled() && !c.enabled();
  };
  ASSERT_TRUE(eventually(settled)) << logs();
  ASSERT_TRUE(quiet_for(3s)) << logs();
  EXPECT_TRUE(settled()) << logs();
}

// While B is offline, A and B each pay for an edit and drop a different site. Once B is back, both
// drops reach both and the cloud, in a few pushes.
TEST_F(TwoDaemonsLocked, CrossingPaidLooseningsSettleWithBothEditsInAFewPushes) {
  ASSERT_TRUE(quiet_for(2s));
  cloud_.set_offline(b_token_, true);
  ASSERT_TRUE(pay(*ca_, true).ok());
  ASSERT_TRUE(update(*ca_, [](pb::Profile& p) { drop(p, "one.example"); }).ok());
  ASSERT_TRUE(eventually([&] { return sites(cloud_row()).size() == 2; })) << logs();
  ASSERT_TRUE(pay(*cb_, true).ok());
  ASSERT_TRUE(update(*cb_, [](pb::Profile& p) { drop(p, "two.example"); }).ok());
  ASSERT_TRUE(quiet_for(2s));
  const std::size_t before = pushes();
  cloud_.set_offline(b_token_, false);
  const std::vector<std::string> want = {"three.example"};
  auto settled = [&] {
    auto a = get(*ca_), b = get(*cb_);
    return a && b && sites(*a) == want && sites(*b) == want && sites(cloud_row()) == want;
  };
  ASSERT_TRUE(eventually(settled, 40s)) << logs();
  const auto met = std::chrono::steady_clock::now();
  // Ten seconds from the meeting, few pushes went: the meeting's own and its answer.
  while (std::chrono::steady_clock::now() < met + 10s) std::this_thread::sleep_for(200ms);
  GTEST_LOG_(INFO) << pushes() - before << " pushes from the meeting to 10 s after both settled";
  EXPECT_LE(pushes() - before, 4u) << logs();
  EXPECT_TRUE(settled()) << logs();
  EXPECT_TRUE(get(*ca_)->enabled());
  EXPECT_TRUE(get(*cb_)->enabled());
}

// Crafted straight into the cloud: the locked row without its lock, carrying a payment record that
// does not pay here (its window closed, or it names another lock). Both daemons keep the lock.
TEST_F(TwoDaemonsLocked, ACraftedPushWithAPaymentThatDoesNotPayHereIsWithheldOnBoth) {
  const auto now = static_cast<std::uint64_t>(vantrel_sync::auth::now_unix());
  struct Case {
    const char* name;
    std::uint64_t paid_at;
    std::string digest;  // empty: the digest of the lock the row held
    const char* said;    // what each daemon that withholds it logs
    bool pushed_back;    // the cloud holds the locked row again
  };
  const std::vector<Case> cases = {
      // Paid for this lock, but long ago on this clock: each keeps its own row, neither pushes over.
      {"window closed", now - 901, "", "paid for on another device longer ago", false},
      {"another lock", now - 5, std::string(64, '0'), "was refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t crafted_at = cloud_.with_account(kAccount, [&](fake::Account& acc) {
      pb::Profile crafted = acc.profiles.at(id_).profile;
      std::string digest = c.digest;
      if (digest.empty()) {
        auto held = vantrel_core::decode::profile(crafted);
        digest = vantrel_core::paid_edit::lock_digest(held->lock);
      }
      crafted.clear_lock();
      crafted.set_enabled(false);
      auto* paid = crafted.mutable_lock_payment();
      paid->set_paid_for(pb::LockPayment::PAID_FOR_TURN_OFF);
      paid->set_means("password");
      paid->set_paid_at_unix(c.paid_at);
      paid->set_valid_until_unix(c.paid_at + 900);
      paid->set_lock_digest(digest);
      paid->set_profile_id(id_);
      return acc.put_profile(crafted);
    });
    pb::SyncAccountUpdated ring;
    ring.set_head_revision(crafted_at);
    ring.set_origin_device_id("device-elsewhere");
    cloud_.push("SyncService/WatchSyncUpdates", ring, kAccount);
    ASSERT_TRUE(eventually([&] { return logs().find(c.said) != std::string::npos; })) << logs();
    if (c.pushed_back) {
      EXPECT_TRUE(eventually([&] {
        const pb::Profile row = cloud_row();
        return row.has_lock() && row.enabled();
      })) << logs();
    }
    ASSERT_TRUE(quiet_for(2s));
    for (auto* c : {ca_.get(), cb_.get()}) {
      auto p = get(*c);
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->enabled());
      EXPECT_TRUE(p->has_lock());
    }
  }
}

// B pays for an edit and drops a site; its real record, copied unchanged onto rows that switch the
// profile off or drop its lock (or both and empty its sites), pays for none of them: an edit pass
// pays for the edit. Both keep the lock, and the cloud holds the locked row again.
TEST_F(TwoDaemonsLocked, AnEditPassRecordPaysForTheEditNotForASwitchOffOrTheLocksRemoval) {
  ASSERT_TRUE(pay(*cb_, true).ok());
  ASSERT_TRUE(update(*cb_, [](pb::Profile& p) { drop(p, "two.example"); }).ok());
  ASSERT_TRUE(eventually([&] { return locked_on(*ca_, 2); })) << logs();
  ASSERT_EQ(cloud_row().lock_payment().paid_for(), pb::LockPayment::PAID_FOR_EDIT);
  ASSERT_TRUE(quiet_for(2s)) << logs();
  struct Case {
    const char* name;
    std::function<void(pb::Profile&)> change;
  };
  const std::vector<Case> cases = {
      {"switched off", [](pb::Profile& p) { p.set_enabled(false); }},
      {"lock removed", [](pb::Profile& p) { p.clear_lock(); }},
      {"lock removed, switched off and emptied",
       [](pb::Profile& p) {
         p.clear_lock();
         p.set_enabled(false);
         p.mutable_rules()->clear_blocked_websites();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_withheld_on_both(craft(c.change), 2);
  }
}

// A turn-off record pays for its own profile, once on each computer: a record naming another profile
// (of the same lock, so with the same digest) pays nothing; and after a real turn-off and a switch
// back on, the old record on a row switched off again, within its window, pays nothing either.
TEST_F(TwoDaemonsLocked, ATurnOffRecordPaysForItsOwnProfileAndOnlyOnce) {
  ASSERT_TRUE(quiet_for(2s)) << logs();
  const auto now = static_cast<std::uint64_t>(vantrel_sync::auth::now_unix());
  expect_withheld_on_both(craft([&](pb::Profile& p) {
                            auto held = vantrel_core::decode::profile(p);
                            p.set_enabled(false);
                            auto* paid = p.mutable_lock_payment();
                            paid->set_paid_for(pb::LockPayment::PAID_FOR_TURN_OFF);
                            paid->set_means("password");
                            paid->set_paid_at_unix(now - 5);
                            paid->set_valid_until_unix(now + 895);
                            paid->set_lock_digest(vantrel_core::paid_edit::lock_digest(held->lock));
                            paid->set_profile_id("00000000-0000-4000-8000-00000000beef");
                          }),
                          3);

  ASSERT_TRUE(pay(*cb_, false).ok());
  ASSERT_TRUE(eventually([&] { return !get(*ca_)->enabled() && !cloud_row().enabled(); })) << logs();
  {
    pb::SetProfileEnabledRequest on;
    on.set_id(id_);
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(cb_->SetProfileEnabled(&ctx, on, &r).ok());
  }
  ASSERT_TRUE(eventually([&] { return get(*ca_)->enabled() && cloud_row().enabled(); })) << logs();
  ASSERT_TRUE(quiet_for(2s)) << logs();
  ASSERT_EQ(cloud_row().lock_payment().paid_for(), pb::LockPayment::PAID_FOR_TURN_OFF);
  expect_withheld_on_both(craft([](pb::Profile& p) { p.set_enabled(false); }), 3);
}

// A turn-off record pays once on each computer for as long as its window could count, whatever the
// row holds meanwhile. The real record, pushed again unchanged within its window, pays for nothing
// (a) after an edit pass replaced it in the row, (b) after the profile was deleted and made again
// with its id and lock: both computers stay on, and the locked row goes back to the cloud.
TEST_F(TwoDaemonsLocked, AUsedTurnOffRecordPaysNothingAgainWhateverTheRowHoldsMeanwhile) {
  auto set_enabled = [&](pb::ProfileService::Stub& c, bool enabled) {
    pb::SetProfileEnabledRequest q;
    q.set_id(id_);
    q.set_enabled(enabled);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return c.SetProfileEnabled(&ctx, q, &r);
  };
  auto pay_turn_off = [&] {
    EXPECT_TRUE(pay(*cb_, false).ok());
    EXPECT_TRUE(eventually([&] { return !get(*ca_)->enabled() && !cloud_row().enabled(); })) << logs();
    const pb::LockPayment record = cloud_row().lock_payment();
    EXPECT_EQ(record.paid_for(), pb::LockPayment::PAID_FOR_TURN_OFF);
    return record;
  };
  auto push_again = [&](const pb::LockPayment& record) {
    return craft([&](pb::Profile& p) {
      p.set_enabled(false);
      *p.mutable_lock_payment() = record;
    });
  };
  ASSERT_TRUE(quiet_for(2s)) << logs();
  {
    SCOPED_TRACE("another payment replaced it in the row");
    const pb::LockPayment record = pay_turn_off();
    ASSERT_TRUE(set_enabled(*cb_, true).ok());
    ASSERT_TRUE(eventually([&] { return get(*ca_)->enabled() && cloud_row().enabled(); })) << logs();
    ASSERT_TRUE(pay(*cb_, true).ok());
    ASSERT_TRUE(update(*cb_, [](pb::Profile& p) { drop(p, "two.example"); }).ok());
    ASSERT_TRUE(eventually([&] {
      return locked_on(*ca_, 2) && cloud_row().lock_payment().paid_for() == pb::LockPayment::PAID_FOR_EDIT;
    })) << logs();
    ASSERT_TRUE(quiet_for(2s)) << logs();
    expect_withheld_on_both(push_again(record), 2);
  }
  {
    SCOPED_TRACE("the profile was deleted and made again with its id and lock");
    const pb::LockPayment record = pay_turn_off();
    ASSERT_TRUE(quiet_for(2s)) << logs();
    pb::Profile kept = *get(*cb_);
    ASSERT_TRUE(delete_profile(*cb_, id_).ok());
    ASSERT_TRUE(eventually([&] {
      return !get(*ca_) &&
             cloud_.with_account(kAccount, [&](fake::Account& acc) { return acc.profiles.at(id_).deleted; });
    })) << logs();
    kept.set_enabled(true);
    kept.clear_lock_payment();
    ASSERT_TRUE(put_profile(*cb_, kept).ok());
    ASSERT_TRUE(eventually([&] { return locked_on(*ca_, 2) && locked_on(*cb_, 2); })) << logs();
    ASSERT_FALSE(get(*ca_)->has_lock_payment()) << "the row made again carries no payment";
    ASSERT_TRUE(quiet_for(2s)) << logs();
    expect_withheld_on_both(push_again(record), 2);
  }
}

// A switch-off with no record at all is withheld on both locked computers, and the locked row goes
// back to the cloud: a computer signed in later takes the profile locked and on.
TEST_F(TwoDaemonsLocked, AnUnpaidSwitchOffIsPushedBackSoAComputerSignedInLaterTakesTheLockedRow) {
  ASSERT_TRUE(quiet_for(2s)) << logs();
  expect_withheld_on_both(craft([](pb::Profile& p) {
                            p.set_enabled(false);
                            p.clear_lock_payment();
                          }),
                          3);
  DaemonProcess c;
  c.set_env("VANTREL_SYNC_URI", cloud_.endpoint());
  c.set_env("VANTREL_DEVICE_ID", "device-c");
  c.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(c.start()) << c.output();
  auto cc = c.client();
  sign_in(*cc);
  EXPECT_TRUE(eventually([&] { return locked_on(*cc, 3); })) << c.output();
  c.terminate();
}

// Runs `change` in a child that joined the mount namespace of process `pid`; whether it succeeded.
bool in_mounts_of(pid_t pid, const std::function<bool()>& change) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::setns(fd, CLONE_NEWNS) == 0 && change() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A daemon whose data folder turns read-only while another device renames a profile: the round
// that cannot store the pulled row says it did not apply it (and the daemon keeps the old name);
// the failed rounds back off, and once the folder is writable again the next round runs within 5 s,
// long before the back-off would have run it. The folder is a read-only bind mount in the daemon's
// own mount namespace.
TEST(DaemonReadOnlyFolder, OnceWritableAgainTheNextRoundRunsWithinFiveSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a read-only bind mount in the daemon's mount namespace";
  fake::FakeCloud cloud;
  DaemonProcess d;
  d.set_launcher({"/usr/bin/unshare", "--mount", "--propagation", "private"});
  d.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  d.set_env("VANTREL_DEVICE_ID", "device-a");
  d.unset_env("VANTREL_TEST_SYNC_JWT");
  ASSERT_TRUE(d.start()) << d.output();
  auto c = d.client();
  {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(fake::make_test_token("https://id.test", "owner",
                                    static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600));
    q.set_interactive(true);
    pb::SetVantrelSyncJwtResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    ASSERT_TRUE(c->SetVantrelSyncJwt(&ctx, q, &r).ok());
  }
  ASSERT_TRUE(cloud.wait_for_open_streams("SyncService/WatchSyncUpdates", 1, 30s));
  const std::string id = create_profile(*c, "before");
  ASSERT_TRUE(eventually([&] {
    return cloud.with_account(kAccount, [&](fake::Account& acc) { return acc.profiles.count(id) == 1; });
  })) << d.output();
  auto name = [&] {
    pb::GetProfileRequest g;
    g.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return c->GetProfile(&ctx, g, &r).ok() ? r.profile().name() : std::string();
  };

  const std::string instance = d.instance_dir().string();
  ASSERT_TRUE(in_mounts_of(d.pid(), [&] {
    return ::mount(instance.c_str(), instance.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, instance.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }));
  const std::uint64_t at = cloud.with_account(kAccount, [&](fake::Account& acc) {
    pb::Profile renamed = acc.profiles.at(id).profile;
    renamed.set_name("after");
    return acc.put_profile(renamed);
  });
  pb::SyncAccountUpdated ring;
  ring.set_head_revision(at);
  ring.set_origin_device_id("device-elsewhere");
  cloud.push("SyncService/WatchSyncUpdates", ring, kAccount);

  // The failed rounds back off: by the fifth, the next waits 16 s or more.
  constexpr std::string_view kFailed = "cloud_sync: round failed";
  ASSERT_TRUE(eventually([&] { return occurrences(d.console(), kFailed) >= 5; }, 120s)) << d.output();
  const std::string during = d.console();
  EXPECT_NE(during.find("cloud_sync: the pulled rows could not be stored ("), std::string::npos) << during;
  EXPECT_NE(during.find("what could not be stored is not applied, and this device goes on enforcing what it "
                        "held"),
            std::string::npos)
      << during;
  EXPECT_EQ(during.find("the pull is applied and enforced"), std::string::npos) << during;
  EXPECT_EQ(name(), "before") << "the row it could not store is not what it serves";

  ASSERT_TRUE(in_mounts_of(d.pid(), [&] { return ::umount(instance.c_str()) == 0; }));
  const auto writable = std::chrono::steady_clock::now();
  const bool caught_up = eventually([&] { return name() == "after"; }, 5s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - writable);
  GTEST_LOG_(INFO) << "writable again after " << occurrences(during, kFailed) << " failed rounds; caught up "
                   << (caught_up ? std::to_string(took.count()) + " ms" : "not within 5 s") << " later";
  EXPECT_TRUE(caught_up) << d.output();
  EXPECT_NE(d.output().find("cloud_sync: the sync folder takes writes again; running the round now"),
            std::string::npos)
      << d.output();
  d.terminate();
}

// The credential keeper of the test-clock daemon over its socket, with the fake identity provider:
// the daemon's wall clock is a file the test moves; its sleeps run on real time.
class KeeperOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_file_ = daemon_.root()->path() / "clock";
    daemon_.set_binary("vantrel-daemon-server-test-clock");
    daemon_.set_env("VANTREL_TEST_CLOCK_FILE", clock_file_.string());
    daemon_.set_env("VANTREL_SYNC_URI", cloud_.endpoint());
    daemon_.set_env("SSL_CERT_FILE", idp_.ca_file().string());
    daemon_.unset_env("VANTREL_TEST_SYNC_JWT");
    ASSERT_TRUE(daemon_.start()) << daemon_.output();
    client_ = daemon_.client();
  }
  void TearDown() override {
    if (daemon_.running()) daemon_.terminate();
  }
  void set_clock(std::int64_t unix_s) { vantrel_test::move_file_clock(clock_file_, unix_s * 1000); }
  static std::int64_t exp_of(const std::string& jwt) {
    const auto first = jwt.find('.');
    const auto second = jwt.find('.', first + 1);
    auto payload = vantrel_sync::auth::decode_jwt_payload_b64url(jwt.substr(first + 1, second - first - 1));
    return nlohmann::json::parse(*payload).at("exp").get<std::int64_t>();
  }
  grpc::Status get(pb::GetVantrelSyncJwtResponse& r) {
    grpc::ClientContext ctx;
    with_deadline(ctx, 40s);
    return client_->GetVantrelSyncJwt(&ctx, pb::GetVantrelSyncJwtRequest(), &r);
  }

  std::filesystem::path clock_file_;
  fake::FakeCloud cloud_;
  idp::FakeIdp idp_;
  DaemonProcess daemon_;
  std::unique_ptr<pb::ProfileService::Stub> client_;
};

TEST_F(KeeperOverSocket, RenewsAt300SecondsBeforeExpiryAndOnAskingNearItAndDropsARefusedCredential) {
  const std::string first = idp_.access_token(1000);
  const std::int64_t exp = exp_of(first);
  set_clock(exp - 301);
  pb::SetVantrelSyncJwtRequest q;
  q.set_jwt(first);
  q.set_interactive(true);
  q.set_refresh_token(idp_.issue_refresh_token());
  q.set_oidc_issuer(idp_.issuer());
  q.set_oidc_client_id(idp_.options().client_id);
  q.add_oidc_scopes("openid");
  pb::SetVantrelSyncJwtResponse held;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx, 30s);
    auto s = client_->SetVantrelSyncJwt(&ctx, q, &held);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_TRUE(held.ok());
  EXPECT_TRUE(held.credential_held());

  // 301 s before expiry: the keeper looks every second and does not renew.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(idp_.token_requests().size(), 0u) << daemon_.output();
  // 300 s before: one grant, and the daemon holds the new token.
  set_clock(exp - 300);
  ASSERT_TRUE(eventually([&] { return idp_.token_requests().size() == 1; }, 10s)) << daemon_.output();
  // The keeper stores the new token just after it logs the renewal; asking before that would renew once more.
  ASSERT_TRUE(eventually(
      [&] {
        return daemon_.output().find("sync_credential: the daemon renewed its sync token") !=
               std::string::npos;
      },
      10s));
  std::this_thread::sleep_for(1s);
  pb::GetVantrelSyncJwtResponse r;
  ASSERT_TRUE(eventually([&] { return get(r).ok() && r.jwt() != first; }, 10s));
  EXPECT_TRUE(r.credential_held());
  EXPECT_EQ(idp_.token_requests().size(), 1u);
  const std::string second = r.jwt();

  // Asked for the token 200 s before its expiry (the keeper sleeps up to a minute): renewed first.
  set_clock(exp_of(second) - 200);
  ASSERT_TRUE(get(r).ok());
  EXPECT_NE(r.jwt(), second);
  EXPECT_EQ(idp_.token_requests().size(), 2u);

  // A transient failure keeps the credential; a refusal drops it and says so.
  set_clock(exp_of(r.jwt()) - 200);
  idp_.update([](idp::Knobs& k) { k.refresh_status = 503; });
  auto failed = get(r);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAVAILABLE) << failed.error_message();
  idp_.update([](idp::Knobs& k) {
    k.refresh_status = 0;
    k.refresh_error = "invalid_grant";
  });
  ASSERT_TRUE(get(r).ok());
  EXPECT_TRUE(r.credential_rejected());
  EXPECT_FALSE(r.credential_held());
  EXPECT_TRUE(r.jwt().empty());
  const std::string output = daemon_.output();
  EXPECT_EQ(output.find(q.refresh_token()), std::string::npos);
  EXPECT_EQ(output.find(second), std::string::npos);
}

}  // namespace
}  // namespace vantrel_tests
