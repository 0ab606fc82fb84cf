// The daemon's cloud rounds over its real backend, against the fake cloud on loopback through the
// real transport: what a round stores and recompiles, and how an update-required refusal shows in
// GetCloudSyncStatus and pauses rounds.
#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/proto_form.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/server/tests/server_fixture.h"
#include "sync/auth.h"
#include "sync/cloud_channels.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace vantrel_daemon_server {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace domain = vantrel_core::domain;

constexpr std::int64_t kStartMs = 1'700'000'000'000;

domain::Profile cloud_profile(std::string id, std::vector<std::string> sites) {
  domain::Profile p;
  p.id = id;
  p.name = "Profile " + id;
  p.enabled = true;
  p.rules.blocked_websites = std::move(sites);
  return p;
}

class CloudRounds : public ::testing::Test {
 protected:
  CloudRounds() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    token_ = fake::make_test_token("https://id.test", "user-1",
                                   static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 86400);
    vantrel_sync::auth::set_jwt_if_changed(*tokens_, token_);
    fixture_ = std::make_unique<testing::ServerFixture>("cloud-rounds", [this](ServerEnv& env) {
      env.clock = &clock_;
      env.sync_tokens = tokens_;
      env.cloud.channels = &channels_;
      env.sync_checkpoint = dir_.data("vantrel_sync_state.json");
    });
  }
  ~CloudRounds() override {
    fixture_.reset();
    ::unsetenv("VANTREL_SYNC_URI");
  }

  FullSync round() {
    auto& server = fixture_->server();
    return fixture_->run(cloud_rounds::CloudRounds::run_round(server.cloud_rounds().weak_from_this(),
                                                              {CloudRoundRequest{{}, "rpc"}}));
  }
  pb::GetCloudSyncStatusResponse status() {
    auto reply = fixture_->run(fixture_->server().get_cloud_sync_status({{}, {}}));
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : pb::GetCloudSyncStatusResponse();
  }
  template <class F>
  void with_account(F&& f) {
    cloud_.with_account(fake::account_of(token_), std::forward<F>(f));
  }

  testing::InstanceDir dir_;
  vantrel_runtime::FakeClock clock_{kStartMs};
  fake::FakeCloud cloud_;
  vantrel_sync::client::CloudChannels channels_;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens_ = vantrel_sync::auth::new_store();
  std::string token_;
  std::unique_ptr<testing::ServerFixture> fixture_;
};

TEST_F(CloudRounds, ARoundStoresTheCloudsProfilesAndRecompilesOnce) {
  with_account([](fake::Account& a) {
    for (int i = 0; i < 3; ++i)
      a.put_profile(vantrel_core::encode::profile(
          cloud_profile("p" + std::to_string(i), {"site" + std::to_string(i) + ".example"})));
  });
  auto& backend = fixture_->server().backend();
  const auto compiled_before = backend.enforcement_plan().compilations();

  const FullSync outcome = round();
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(backend.enforcement_plan().compilations() - compiled_before, 1u);
  for (int i = 0; i < 3; ++i) {
    auto stored = backend.get_profile("p" + std::to_string(i));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rules.blocked_websites,
              std::vector<std::string>{"site" + std::to_string(i) + ".example"});
    EXPECT_FALSE(backend.is_local_dirty(stored->id));
  }
  // What the round stored is on disk: a new backend would read the same three profiles.
  EXPECT_FALSE(backend.any_store_behind());
  EXPECT_EQ(status().hold(), pb::CLOUD_SYNC_HOLD_UNSPECIFIED);

  // A second round with nothing new changes nothing and recompiles nothing.
  const auto compiled_after = backend.enforcement_plan().compilations();
  const FullSync again = round();
  ASSERT_FALSE(again.failure) << *again.failure;
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(backend.enforcement_plan().compilations(), compiled_after);
}

TEST_F(CloudRounds, AnUpdateRequiredRefusalShowsInTheStatusAndPausesRoundsFor1800Seconds) {
  cloud_.script("SyncService/PullChanges",
                fake::status(grpc::StatusCode::FAILED_PRECONDITION, "please update Vantrel",
                             {{"x-vantrel-min-client-version", "99"}}));
  const FullSync refused = round();
  ASSERT_TRUE(refused.failure);
  auto shown = status();
  EXPECT_TRUE(shown.update_required());
  EXPECT_EQ(shown.update_required_message(), "please update Vantrel");

  const auto pulls = [&] { return cloud_.calls("SyncService/PullChanges").size(); };
  const auto pulled = pulls();
  clock_.advance(std::chrono::seconds(1799));
  const FullSync skipped = round();
  EXPECT_FALSE(skipped.failure);
  EXPECT_FALSE(skipped.changed);
  EXPECT_EQ(pulls(), pulled) << "a paused round calls nothing";
  EXPECT_TRUE(status().update_required());

  clock_.advance(std::chrono::seconds(1));
  const FullSync resumed = round();
  EXPECT_FALSE(resumed.failure) << *resumed.failure;
  EXPECT_GT(pulls(), pulled);
  shown = status();
  EXPECT_FALSE(shown.update_required());
  EXPECT_EQ(shown.update_required_message(), "");
}

// A failed round runs again by itself after its back-off, and the status tells when the last round
// succeeded and how many pulled rows could not be read.
TEST_F(CloudRounds, AFailedRoundRunsAgainAfterItsBackOffAndTheStatusSaysWhenOneLastSucceeded) {
  EXPECT_EQ(status().last_success_unix_ms(), 0);
  with_account([](fake::Account& a) {
    a.put_profile(vantrel_core::encode::profile(cloud_profile("good", {"good.example"})));
    pb::Profile bad = vantrel_core::encode::profile(cloud_profile("bad", {"bad.example"}));
    bad.clear_activation_condition();
    a.put_profile(bad);
  });
  cloud_.script("SyncService/PullChanges",
                fake::status(grpc::StatusCode::UNAVAILABLE, "the network is down"));
  const auto pulls = [&] { return cloud_.calls("SyncService/PullChanges").size(); };
  const std::size_t sleeping = clock_.sleeper_count();
  const FullSync failed = round();
  ASSERT_TRUE(failed.failure);
  ASSERT_TRUE(clock_.wait_for_sleepers(sleeping + 1));
  EXPECT_EQ(status().last_success_unix_ms(), 0);
  EXPECT_EQ(pulls(), 1u);
  // The first retry waits 1-2 s (its jitter): not before 1 s, at the latest after 2 s.
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(pulls(), 1u);
  clock_.advance(std::chrono::milliseconds(1001));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status().last_success_unix_ms() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto shown = status();
  EXPECT_EQ(shown.last_success_unix_ms(), clock_.now_unix_ms());
  EXPECT_EQ(shown.unreadable_rows(), 1u);
  EXPECT_EQ(pulls(), 2u);
  EXPECT_TRUE(fixture_->server().backend().get_profile("good"));
}

// The cloud cannot be reached for ten minutes, in which the failed rounds back off to minutes apart
// and the connection attempts to one a minute at most, and then takes connections again without any
// word from this machine's network: the next attempt finds it within a minute (on the daemon's
// clock), a round runs at once, and what the cloud got meanwhile is here.
TEST_F(CloudRounds, AfterATenMinuteOutageTheCloudIsFoundAgainWithinAMinute) {
  ASSERT_FALSE(round().failure);
  const auto channel_ready = [&] {
    auto channel = channels_.channel(cloud_.endpoint());
    return channel && (*channel)->GetState(false) == GRPC_CHANNEL_READY;
  };
  const auto until = [](auto&& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  const std::size_t idle = clock_.sleeper_count();
  cloud_.set_unreachable(true);
  ASSERT_TRUE(round().failure);
  ASSERT_TRUE(clock_.wait_for_sleepers(idle + 1));
  // Ten minutes a second at a time: every retry that falls due runs its round, which fails.
  for (int s = 0; s < 600; ++s) {
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock_.wait_for_sleepers(idle + 1)) << "after " << s << " s";
  }
  EXPECT_EQ(status().last_success_unix_ms(), kStartMs);
  with_account([](fake::Account& a) {
    a.put_profile(vantrel_core::encode::profile(cloud_profile("meanwhile", {"meanwhile.example"})));
  });
  auto& backend = fixture_->server().backend();
  ASSERT_FALSE(backend.get_profile("meanwhile"));

  cloud_.set_unreachable(false);
  int seconds = 0;
  while (seconds < 61 && !backend.get_profile("meanwhile")) {
    clock_.advance(std::chrono::seconds(1));
    ++seconds;
    // A connection tried now is ready a moment later, and the round asked for then stores the row.
    if (until(channel_ready, std::chrono::milliseconds(200)) &&
        until([&] { return backend.get_profile("meanwhile").has_value(); },
              std::chrono::milliseconds(20'000)))
      break;
  }
  EXPECT_TRUE(backend.get_profile("meanwhile")) << "not caught up " << seconds << " s after the return";
  EXPECT_LE(seconds, 61) << "no attempt waits more than a minute";
  if (backend.get_profile("meanwhile"))
    GTEST_LOG_(INFO) << "caught up " << seconds << " s after the cloud's return";
  // The round stores the row before it notes its outcome.
  EXPECT_TRUE(until([&] { return status().last_success_unix_ms() > kStartMs + 600'000; },
                    std::chrono::milliseconds(20'000)))
      << status().last_success_unix_ms();
}

// A signed-in round tells the cloud what this device can sense: the networks it is on only while it
// holds the vault's key (their names are sealed with it).
TEST_F(CloudRounds, ARoundSaysTheDeviceSensesNetworksOnlyWhileItHoldsTheVaultKey) {
  namespace storage = vantrel_daemon_backend::storage;
  storage::set_vault_account_scope_reader([] { return std::optional<std::string>(); });
  const auto senses_networks = [&] {
    const auto pulls = cloud_.calls("SyncService/PullChanges");
    if (pulls.empty()) return false;
    const auto sent = pulls.back().request_as<pb::PullChangesRequest>();
    const auto& conditions = sent.sensable_conditions();
    return std::find(conditions.begin(), conditions.end(), "on_network") != conditions.end();
  };
  ASSERT_FALSE(cloud_.calls("SyncService/PullChanges").size());
  const FullSync without_key = round();
  ASSERT_FALSE(without_key.failure) << *without_key.failure;
  ASSERT_EQ(cloud_.calls("SyncService/PullChanges").size(), 1u);
  EXPECT_FALSE(senses_networks());

  ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(
      *storage::resource_manager::vault_key_path_for_scope(std::nullopt), std::vector<std::uint8_t>(32, 9)));
  const FullSync with_key = round();
  ASSERT_FALSE(with_key.failure) << *with_key.failure;
  ASSERT_EQ(cloud_.calls("SyncService/PullChanges").size(), 2u);
  EXPECT_TRUE(senses_networks());
  storage::set_vault_account_scope_reader(nullptr);
}

TEST_F(CloudRounds, WithoutATokenARoundCallsNothing) {
  vantrel_sync::auth::set_jwt_if_changed(*tokens_, "");
  const FullSync outcome = round();
  EXPECT_FALSE(outcome.changed);
  EXPECT_TRUE(cloud_.calls().empty());
}

}  // namespace
}  // namespace vantrel_daemon_server
