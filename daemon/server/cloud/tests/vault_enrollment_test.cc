// The enrollment run against the fake cloud through the real transport: what each answer of the
// server leads to, as the enrollment state shows it, and runs started together taking turns.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/server/cloud/vault_access.h"
#include "daemon/server/tests/server_fixture.h"
#include "sync/auth.h"
#include "sync/cloud_channels.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_daemon_server {
namespace {

namespace fake = vantrel_test::fake_cloud;
using vault_access::VaultAccess;

class VaultEnrollment : public ::testing::Test {
 protected:
  VaultEnrollment() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    token_ = fake::make_test_token("https://id.test", "user-1",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 86400);
    vantrel_sync::auth::set_jwt_if_changed(*tokens_, token_);
    fixture_ = std::make_unique<testing::ServerFixture>("vault-enrollment", [this](ServerEnv& env) {
      env.sync_tokens = tokens_;
      env.cloud.channels = &channels_;
      env.sync_checkpoint = dir_.data("vantrel_sync_state.json");
    });
    env_.channels = &channels_;
    // The account scope the checkpoint would hold after sign-in: the state reads the same store.
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(
        [scope = vault_access::scope_for_jwt(token_)] { return scope; });
  }
  ~VaultEnrollment() override {
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
    fixture_.reset();
    ::unsetenv("VANTREL_SYNC_URI");
  }

  asio::awaitable<vault_access::RunResult> run_for(std::string device_id) {
    return vault_access::ensure_vault_access(tokens_, std::move(device_id), env_);
  }
  pb::GetVaultEnrollmentStateResponse shown() {
    auto reply = fixture_->run(fixture_->server().get_vault_enrollment_state({{}, {}}));
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : pb::GetVaultEnrollmentStateResponse();
  }
  template <class F>
  void with_account(F&& f) {
    cloud_.with_account(fake::account_of(token_), std::forward<F>(f));
  }

  testing::InstanceDir dir_;
  fake::FakeCloud cloud_;
  vantrel_sync::client::CloudChannels channels_;
  vantrel_sync::client::CallEnv env_;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens_ = vantrel_sync::auth::new_store();
  std::string token_;
  std::unique_ptr<testing::ServerFixture> fixture_;
};

// The outcomes' log forms, and the codes the last bootstrap is recorded with.
TEST(VaultAccessOutcome, NamesAndCodes) {
  const std::pair<VaultAccess, std::string_view> named[] = {
      {VaultAccess::Ready, "Ready"},
      {VaultAccess::Minted, "Minted"},
      {VaultAccess::AwaitingApproval, "AwaitingApproval"},
      {VaultAccess::Declined, "Declined"},
      {VaultAccess::Expired, "Expired"},
      {VaultAccess::KeyConflict, "KeyConflict"},
  };
  for (std::size_t i = 0; i < std::size(named); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(named[i].first), i);
    EXPECT_EQ(vault_access::outcome_name(named[i].first), named[i].second);
  }
}

TEST_F(VaultEnrollment, EachFetchAnswerGivesItsOutcomeAndStatus) {
  struct Case {
    int server_status;
    VaultAccess outcome;
    pb::VaultEnrollmentStatus shown;
    bool asks_again;
  };
  const Case cases[] = {
      {pb::VAULT_ENROLLMENT_STATUS_EXPIRED, VaultAccess::Expired, pb::VAULT_ENROLLMENT_STATUS_EXPIRED, false},
      {pb::VAULT_ENROLLMENT_STATUS_DENIED, VaultAccess::Declined, pb::VAULT_ENROLLMENT_STATUS_DENIED, false},
      // Approved without a usable wrapped key, or still waiting: the request goes out again.
      {pb::VAULT_ENROLLMENT_STATUS_PENDING, VaultAccess::AwaitingApproval,
       pb::VAULT_ENROLLMENT_STATUS_PENDING, true},
      {pb::VAULT_ENROLLMENT_STATUS_APPROVED, VaultAccess::AwaitingApproval,
       pb::VAULT_ENROLLMENT_STATUS_PENDING, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_status);
    const std::string device = "device-" + std::to_string(c.server_status);
    with_account([&](fake::Account& a) {
      a.vault_exists = true;
      a.vault_devices[device].status = c.server_status;
    });
    const auto requests = cloud_.calls("SyncService/RequestVaultEnrollment").size();
    const auto result = fixture_->run(run_for(device));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.outcome);
    EXPECT_EQ(cloud_.calls("SyncService/RequestVaultEnrollment").size() - requests, c.asks_again ? 1u : 0u);
    const auto state = shown();
    EXPECT_EQ(state.status(), c.shown);
    EXPECT_FALSE(state.holds_vault_key());
    EXPECT_EQ(state.error(), "");
  }
}

TEST_F(VaultEnrollment, RunsStartedTogetherTakeTurnsAndTheFirstDeviceMintsOnce) {
  // The first registration is held for a while: a second run must not reach the server meanwhile.
  cloud_.script("SyncService/RegisterDeviceKey", fake::delay(std::chrono::milliseconds(600)));
  auto ex = fixture_->runtime().executor();
  auto first = asio::co_spawn(asio::make_strand(ex), run_for("device-a"), asio::use_future);
  while (cloud_.calls("SyncService/RegisterDeviceKey").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = asio::co_spawn(asio::make_strand(ex), run_for("device-a"), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cloud_.calls("SyncService/RegisterDeviceKey").size(), 1u) << "the second run did not wait";

  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, VaultAccess::Minted);
  EXPECT_EQ(*b, VaultAccess::Ready) << "the second run finds the key the first one minted";
  EXPECT_EQ(cloud_.calls("SyncService/RegisterDeviceKey").size(), 2u);
  const auto state = shown();
  EXPECT_EQ(state.status(), pb::VAULT_ENROLLMENT_STATUS_APPROVED);
  EXPECT_TRUE(state.holds_vault_key());
}

}  // namespace
}  // namespace vantrel_daemon_server
