// Whole rounds against the in-memory catalog and the cloud model in process: what a round sends,
// what it stores, what it saves, and how it recovers from what the server or the disk does to it.
#include <gtest/gtest.h>

#include "sync/engine/digests.h"
#include "sync/engine/exchanges.h"
#include "sync/engine/tests/engine_fixture.h"
#include "sync/update_required.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;
namespace state = vantrel_sync::state;

class Round : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = scratch_dir("round"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Device& device() { return device_; }
  FullSync round(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens = token_store()) {
    return device_.round(rt_, std::move(tokens));
  }
  fake::Account& account() { return cloud_.account; }

  vantrel_runtime::Runtime rt_{{.name = "round-test", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("round-dir");
  Device device_{dir_};
  ModelCloud cloud_;

  void wire() { device_.env.transport = cloud_.factory(); }
};

TEST_F(Round, FirstRoundPullsEverythingAndPushesWhatTheServerLacks) {
  wire();
  account().put_profile(pb_profile(profile("a", {"a.test"})));
  device().catalog.put_profile(profile("b", {"b.test"}), true);

  const FullSync out = round();
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_TRUE(out.catalog_changed);
  ASSERT_EQ(cloud_.pulls.size(), 1u);
  EXPECT_EQ(cloud_.pulls[0].since_revision(), 0u);
  EXPECT_EQ(cloud_.pulls[0].client_version(), kClientVersion);
  EXPECT_EQ(cloud_.pulls[0].platform(), "macos");
  EXPECT_EQ(cloud_.pulls[0].device_kind(), "daemon");

  EXPECT_EQ(device().catalog.profiles().size(), 2u);
  EXPECT_TRUE(device().catalog.pending_profiles().empty());
  ASSERT_TRUE(account().profiles.contains("b"));

  const state::SyncState saved = device().saved();
  EXPECT_EQ(saved.remote.size(), 2u);
  EXPECT_EQ(saved.remote.at("b").payload_hash, content_hash(pb_profile(device().catalog.profiles().at("b"))));
  EXPECT_TRUE(saved.unanswered_profile_writes.empty());
  EXPECT_EQ(saved.last_sync_uri, "http://127.0.0.1:1");

  // A second round has nothing to do.
  cloud_.pushes.clear();
  ASSERT_FALSE(round().error);
  EXPECT_TRUE(cloud_.pushes.empty());
}

TEST_F(Round, NoTokenSkipsWithoutTakingTheLock) {
  wire();
  auto held = state::CheckpointLock::try_acquire_at(device().checkpoint());
  ASSERT_TRUE(held);
  auto empty = vantrel_sync::auth::new_store();
  const FullSync out = round(empty);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.catalog_changed);
  EXPECT_TRUE(cloud_.pulls.empty());
}

}  // namespace
