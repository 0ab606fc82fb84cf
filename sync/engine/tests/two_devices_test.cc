// Two devices on one account of the fake cloud, over loopback gRPC through the real transport: each
// with its own catalog and checkpoint folder. What one device does reaches the other as the merges
// and the locks say, and the answers a server can give (lost, conflicting, short, a new history)
// change only what they must.
#include <gtest/gtest.h>

#include "sync/cloud_channels.h"
#include "sync/engine/testing/log_capture.h"
#include "sync/engine/tests/engine_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;
namespace fake = vantrel_test::fake_cloud;
namespace auth = vantrel_sync::auth;

constexpr const char* kPush = "SyncService/PushChanges";
constexpr const char* kPull = "SyncService/PullChanges";

class TwoDevices : public ::testing::Test {
 protected:
  TwoDevices() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    const auto exp = static_cast<std::int64_t>(std::max<std::uint64_t>(auth::now_unix(), kNow)) + 86400;
    token_ = fake::make_test_token("https://id.test", "user-1", exp);
    auth::set_jwt_if_changed(*tokens_, token_);
    for (Device* d : {&a_, &b_}) {
      d->env.endpoint = [e = cloud_.endpoint()] { return e; };
      d->env.cloud.channels = &channels_;
    }
  }
  ~TwoDevices() override {
    ::unsetenv("VANTREL_SYNC_URI");
    std::filesystem::remove_all(dir_);
  }

  FullSync round(Device& d) {
    auto out = d.round(rt_, tokens_);
    return out;
  }
  void sync_ok(Device& d) {
    const FullSync out = round(d);
    ASSERT_FALSE(out.error) << *out.error;
  }
  template <class F>
  auto account(F&& f) {
    return cloud_.with_account(fake::account_of(token_), std::forward<F>(f));
  }
  std::vector<pb::PushChangesRequest> pushes() {
    std::vector<pb::PushChangesRequest> out;
    for (const auto& c : cloud_.calls(kPush)) out.push_back(c.request_as<pb::PushChangesRequest>());
    return out;
  }

  fake::FakeCloud cloud_;
  vantrel_sync::client::CloudChannels channels_;
  vantrel_runtime::Runtime rt_{{.name = "two-devices", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("two-devices");
  Device a_{dir_ / "a", 1};
  Device b_{dir_ / "b", 2};
  std::shared_ptr<auth::SyncJwtStore> tokens_ = auth::new_store();
  std::string token_;
};

TEST_F(TwoDevices, AnEditOnOneReachesTheOther) {
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.profiles().contains("p"));
  EXPECT_TRUE(b_.catalog.pending_profiles().empty());

  Profile edited = a_.catalog.profiles().at("p");
  edited.rules.blocked_websites.push_back("two.example");
  a_.catalog.put_profile(edited, true);
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  sync_ok(b_);
  EXPECT_EQ(b_.catalog.profiles().at("p").rules.blocked_websites,
            (std::vector<std::string>{"one.example", "two.example"}));
  // Each device's own cloud id travelled with its calls.
  const auto calls = cloud_.calls(kPull);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls.front().request_as<pb::PullChangesRequest>().device_id(),
            calls.back().request_as<pb::PullChangesRequest>().device_id());
}

TEST_F(TwoDevices, ALockOnOneHoldsAListTheOtherShrinks) {
  a_.catalog.put_list(list("l", {"x.example", "y.example", "z.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.lists().contains("l"));
  // B blocks with the list under a lock; A does not know of that profile.
  Profile guard = locked(profile("guard"));
  guard.rules.website_block_list_ids = {"l"};
  b_.catalog.put_profile(guard, false);

  a_.catalog.put_list(list("l", {"x.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  const auto kept = b_.catalog.lists().at("l").entries;
  for (const auto& entry : {"x.example", "y.example", "z.example"})
    EXPECT_NE(std::find(kept.begin(), kept.end(), entry), kept.end()) << entry;
}

TEST_F(TwoDevices, ADeleteOfAProfileLockedOnTheOtherIsWithheldThere) {
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  // B locks it; before B pushes that, A deletes it.
  b_.catalog.put_profile(locked(b_.catalog.profiles().at("p")), false);
  a_.catalog.erase_profile("p");
  a_.catalog.mark("p", true);
  sync_ok(a_);
  ASSERT_TRUE(account([](fake::Account& acc) { return acc.profiles.at("p").deleted; }));

  LogCapture log;
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.profiles().contains("p"));
  EXPECT_TRUE(b_.catalog.profiles().at("p").lock.has_value());
  // Withheld, so pulled again next round, and kept again.
  sync_ok(b_);
  EXPECT_TRUE(b_.catalog.profiles().contains("p"));
}

TEST_F(TwoDevices, APushAppliedWithItsAnswerLostIsAdoptedByItsWriteId) {
  // A has pulled something before, so its next round pushes its pending edit first.
  account([](fake::Account& acc) { acc.put_profile(pb_profile(profile("seed"))); });
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  cloud_.script(kPush, fake::apply_then_lose(grpc::StatusCode::INTERNAL));
  const FullSync lost = round(a_);
  ASSERT_TRUE(lost.error);
  EXPECT_TRUE(a_.catalog.pending_profiles().contains("p"));
  const std::uint64_t landed = account([](fake::Account& acc) { return acc.profiles.at("p").revision; });

  LogCapture log;
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  EXPECT_EQ(log.count("cloud_sync: a write whose answer was lost had landed"), 1u);
  const auto sent = pushes();
  ASSERT_GE(sent.size(), 2u);
  ASSERT_EQ(sent[0].profile_write_ids_size(), 1);
  EXPECT_EQ(sent[1].profile_write_ids(0).write_id(), sent[0].profile_write_ids(0).write_id());
  // Applied once: the resend landed nowhere new.
  EXPECT_EQ(account([](fake::Account& acc) { return acc.profiles.at("p").revision; }), landed);
  sync_ok(b_);
  EXPECT_TRUE(b_.catalog.profiles().contains("p"));
}

TEST_F(TwoDevices, TwoConflictsAtOneRevisionKeepTheEdit) {
  account([](fake::Account& acc) { acc.refuses_recreating_deleted_rows = true; });
  a_.catalog.put_list(list("l", {"a.example"}), true);
  Profile holder = locked(profile("holder"));
  holder.rules.website_block_list_ids = {"l"};
  sync_ok(a_);
  sync_ok(b_);
  b_.catalog.put_profile(holder, false);
  // A deletes the list; B keeps it under its lock and strengthens it.
  a_.catalog.erase_list("l");
  a_.catalog.mark_list("l", true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.lists().contains("l"));
  BlockList stronger = b_.catalog.lists().at("l");
  stronger.entries.push_back("b.example");
  b_.catalog.put_list(stronger, true);
  LogCapture log;
  for (int i = 0; i < 3; ++i) sync_ok(b_);
  EXPECT_TRUE(b_.catalog.pending_lists().contains("l"));
  EXPECT_EQ(b_.catalog.lists().at("l"), stronger);
  EXPECT_GE(log.count("cloud_sync: the server keeps REFUSING this block-list write"), 2u);
}

TEST_F(TwoDevices, ANewServerHistoryPullsFromZeroAndPushesBackWhatTheServerLacks) {
  a_.catalog.put_profile(profile("p"), true);
  sync_ok(a_);
  sync_ok(b_);
  // Restored from a backup taken before "p" arrived.
  account([](fake::Account& acc) {
    acc.profiles.erase("p");
    acc.restore_history("history-2");
  });
  const auto pulls_before = cloud_.calls(kPull).size();
  sync_ok(b_);
  const auto pulls = cloud_.calls(kPull);
  ASSERT_GE(pulls.size(), pulls_before + 2);
  EXPECT_EQ(pulls.back().request_as<pb::PullChangesRequest>().since_revision(), 0u);
  EXPECT_TRUE(account(
      [](fake::Account& acc) { return acc.profiles.contains("p") && !acc.profiles.at("p").deleted; }));
  EXPECT_EQ(b_.saved().server_history_id, "history-2");
  // A follows the new history without losing its copy.
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.profiles().contains("p"));
}

TEST_F(TwoDevices, ABodyTheServerLacksIsSentWholeOnce) {
  const std::vector<std::string> shipped = {"one.example", "two.example"};
  a_.catalog.ship(shipped);
  b_.catalog.ship(shipped);
  a_.catalog.put_list(list("l", shipped), true);
  sync_ok(a_);
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].block_list_writes(0).has_stub());
  EXPECT_TRUE(sent[1].block_list_writes(0).has_upsert());
  EXPECT_TRUE(a_.catalog.pending_lists().empty());
  // B pulls it as a stub and fills it from its own shipped body.
  sync_ok(b_);
  EXPECT_EQ(b_.catalog.lists().at("l").entries, shipped);
  sync_ok(a_);
  EXPECT_EQ(pushes().size(), 2u);
}

TEST_F(TwoDevices, AnAnswerWithTheWrongResultCountChangesNothing) {
  a_.catalog.put_profile(profile("p"), true);
  sync_ok(a_);
  Profile renamed = a_.catalog.profiles().at("p");
  renamed.name = "renamed";
  a_.catalog.put_profile(renamed, true);
  const auto before = a_.saved();
  // Every push is answered one profile result short, and nothing is applied.
  cloud_.set_handler(kPush, [](fake::CallContext&) {
    fake::Answer out;
    out.kind = fake::Answer::Kind::Reply;
    out.payload = pb::PushChangesResponse().SerializeAsString();
    return out;
  });
  const FullSync out = round(a_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "cloud_sync: push result count 0 != writes 1");
  EXPECT_TRUE(a_.catalog.pending_profiles().contains("p"));
  const auto after = a_.saved();
  EXPECT_EQ(after.remote, before.remote);
  EXPECT_EQ(after.profile_bases, before.profile_bases);
}

}  // namespace
