// Whole rounds against the in-memory catalog and the cloud model in process: what a round sends,
// what it stores, what it saves, and how it recovers from what the server or the disk does to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "sync/engine/digests.h"
#include "sync/engine/exchanges.h"
#include "sync/engine/testing/log_capture.h"
#include "sync/engine/tests/engine_fixture.h"
#include "sync/update_required.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;
namespace state = vantrel_sync::state;
namespace body = vantrel_types::block_list_body;

class Round : public ::testing::Test {
 protected:
  void SetUp() override { device_.env.transport = cloud_.factory(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Device& device() { return device_; }
  MemoryCatalog& catalog() { return device_.catalog; }
  FullSync round(std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens = token_store()) {
    return device_.round(rt_, std::move(tokens));
  }
  fake::Account& account() { return cloud_.account; }
  void save(const state::SyncState& s) {
    auto lock = state::CheckpointLock::try_acquire_at(device_.checkpoint());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->save(s));
  }
  std::string error_type(const LogCapture& log, std::string_view span) {
    auto spans = log.spans(span);
    return spans.empty() ? "<no span>" : spans.back().fields["error.type"];
  }

  vantrel_runtime::Runtime rt_{{.name = "round-test", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("round");
  Device device_{dir_};
  ModelCloud cloud_;
};

TEST_F(Round, FirstRoundPullsEverythingAndPushesWhatTheServerLacks) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a", {"a.test"})));
  catalog().put_profile(profile("b", {"b.test"}), true);

  const FullSync out = round();
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_TRUE(out.catalog_changed);
  ASSERT_EQ(cloud_.pulls.size(), 1u);
  EXPECT_EQ(cloud_.pulls[0].since_revision(), 0u);
  EXPECT_EQ(cloud_.pulls[0].client_version(), kClientVersion);
  EXPECT_EQ(cloud_.pulls[0].platform(), "linux");
  EXPECT_EQ(cloud_.pulls[0].device_kind(), "daemon");
  EXPECT_EQ(cloud_.order, (std::vector<std::string>{"pull", "push"}));  // never pulled: no push-first
  EXPECT_EQ(log.count("cloud_sync: sync URI changed, resetting pull checkpoint"), 1u);

  EXPECT_EQ(catalog().profiles().size(), 2u);
  EXPECT_TRUE(catalog().pending_profiles().empty());
  ASSERT_TRUE(account().profiles.contains("b"));

  const state::SyncState saved = device().saved();
  EXPECT_EQ(saved.remote.size(), 2u);
  EXPECT_EQ(saved.remote.at("b").payload_hash, content_hash(pb_profile(catalog().profiles().at("b"))));
  EXPECT_TRUE(saved.unanswered_profile_writes.empty());
  EXPECT_EQ(saved.last_sync_uri, "http://127.0.0.1:1");
  EXPECT_EQ(saved.server_history_id, "history-1");

  // The next round has nothing to push and says so.
  cloud_.pushes.clear();
  ASSERT_FALSE(round().error);
  EXPECT_TRUE(cloud_.pushes.empty());
  EXPECT_EQ(log.count("cloud_sync: pull saved; nothing to push"), 1u);
}

TEST_F(Round, NoTokenSkipsWithoutWaitingForTheLock) {
  auto held = state::CheckpointLock::try_acquire_at(device().checkpoint());
  ASSERT_TRUE(held);
  for (auto tokens : {vantrel_sync::auth::new_store(), token_store()}) {
    if (tokens->current()) continue;
    const FullSync out = round(tokens);
    EXPECT_FALSE(out.error);
    EXPECT_FALSE(out.catalog_changed);
  }
  EXPECT_TRUE(cloud_.pulls.empty());
}

TEST_F(Round, AnotherAccountsTokenOrAnUnreadableOneSyncsNothing) {
  LogCapture log;
  state::SyncState s;
  s.last_sync_subject = "user-2";
  save(s);
  const std::string before = state::render(device().saved());

  FullSync other = round(token_store("user-1"));
  ASSERT_TRUE(other.error);
  EXPECT_EQ(*other.error, kAccountMismatch);
  EXPECT_EQ(error_type(log, "sync.full"), "account_mismatch");

  // A token whose subject cannot be read is not taken for the checkpoint's account either.
  auto unreadable = vantrel_sync::auth::new_store();
  vantrel_sync::auth::set_jwt_if_changed(*unreadable, "not-a-token");
  FullSync garbled = round(unreadable);
  ASSERT_TRUE(garbled.error);
  EXPECT_EQ(*garbled.error, kSubjectUnreadable);
  EXPECT_EQ(error_type(log, "sync.full"), "account_mismatch");

  EXPECT_TRUE(cloud_.pulls.empty());
  EXPECT_TRUE(cloud_.pushes.empty());
  EXPECT_EQ(state::render(device().saved()), before);

  // Without a recorded subject the same token syncs.
  save(state::SyncState{});
  EXPECT_FALSE(round(unreadable).error);
  EXPECT_EQ(cloud_.pulls.size(), 1u);
}

TEST_F(Round, AnUnreadableCheckpointIsOwnerUnknownAndSendsNothing) {
  LogCapture log;
  { std::ofstream(device().checkpoint()) << "{not json"; }
  const FullSync out = round();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->starts_with(state::kOwnerUnknown));
  EXPECT_EQ(error_type(log, "sync.full"), "owner_unknown");
  EXPECT_TRUE(cloud_.pulls.empty());
}

TEST_F(Round, APendingWipeClearsTheCatalogOnceAndAFailedWipeStaysPending) {
  catalog().put_profile(profile("old"));
  state::SyncState s;
  s.catalog_wipe_pending = true;
  save(s);

  catalog().wipe_failure = "disk full";
  FullSync failed = round();
  ASSERT_TRUE(failed.error);
  EXPECT_NE(failed.error->find("(disk full)"), std::string::npos);
  EXPECT_TRUE(device().saved().catalog_wipe_pending);
  EXPECT_TRUE(cloud_.pulls.empty());

  catalog().wipe_failure.reset();
  FullSync done = round();
  ASSERT_FALSE(done.error) << *done.error;
  EXPECT_TRUE(done.catalog_changed);
  EXPECT_EQ(catalog().wipes.load(), 1);
  EXPECT_FALSE(device().saved().catalog_wipe_pending);
  EXPECT_TRUE(catalog().profiles().empty());
}

TEST_F(Round, PendingProfileEditsGoFirstOnlyOnADeviceThatHasPulled) {
  account().put_profile(pb_profile(profile("a", {"a.test"})));
  ASSERT_FALSE(round().error);
  cloud_.order.clear();

  Profile edited = catalog().profiles().at("a");
  edited.rules.blocked_websites.push_back("more.test");
  catalog().put_profile(edited, true);
  ASSERT_FALSE(round().error);
  EXPECT_EQ(cloud_.order, (std::vector<std::string>{"push", "pull"}));
  EXPECT_EQ(account().profiles.at("a").profile.rules().blocked_websites_size(), 2);
  EXPECT_TRUE(catalog().pending_profiles().empty());

  // A pending list edit makes push-first wait for the main push, profile edits included.
  cloud_.order.clear();
  catalog().put_list(list("l", {"x.test"}), true);
  edited.rules.blocked_websites.push_back("third.test");
  catalog().put_profile(edited, true);
  ASSERT_FALSE(round().error);
  EXPECT_EQ(cloud_.order, (std::vector<std::string>{"pull", "push"}));
  EXPECT_TRUE(account().lists.contains("l"));
  EXPECT_EQ(account().profiles.at("a").profile.rules().blocked_websites_size(), 3);
}

TEST_F(Round, APushFirstAnswerShortOfAResultRecordsNothingAndTheRoundGoesOn) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a")));
  ASSERT_FALSE(round().error);
  catalog().put_profile(profile("b", {"b.test"}), true);
  // The server applies the write but answers no result for it.
  cloud_.push_scripts.push_back(ModelCloud::edit_push([](pb::PushChangesResponse& r) { r.clear_results(); }));
  ASSERT_FALSE(round().error);
  EXPECT_EQ(log.count("cloud_sync: push-first answer does not match its writes"), 1u);
  // Nothing was recorded from it; the pull brought the row back and settled it.
  EXPECT_EQ(log.count("cloud_sync: local edit already on the server (identical bytes)"), 1u);
  EXPECT_EQ(cloud_.order, (std::vector<std::string>{"pull", "push", "pull"}));
  EXPECT_TRUE(catalog().pending_profiles().empty());
  EXPECT_TRUE(device().saved().remote.at("b").payload_hash);
}

TEST_F(Round, AnAnswerLostAfterThePushLandedIsAdoptedByItsWriteId) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a")));
  catalog().put_profile(profile("b", {"b.test"}), true);
  cloud_.push_scripts.push_back(ModelCloud::apply_then_lose());
  FullSync lost = round();
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(log.count("cloud_sync: pull applied; push failed"), 1u);
  const auto minted = device().saved().unanswered_profile_writes.at("b");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_TRUE(catalog().pending_profiles().contains("b"));
  const std::uint64_t landed_at = account().profiles.at("b").revision;

  // The next round pushes first, under the same id; the server knows it landed.
  ASSERT_FALSE(round().error);
  ASSERT_GE(cloud_.pushes.size(), 2u);
  EXPECT_EQ(cloud_.pushes[1].profile_write_ids(0).write_id(), minted[0].write_id);
  EXPECT_TRUE(cloud_.pushes[1].profile_write_ids(0).unanswered_write_ids().empty());
  EXPECT_EQ(log.count("cloud_sync: a write whose answer was lost had landed"), 1u);
  EXPECT_TRUE(catalog().pending_profiles().empty());
  const auto saved = device().saved();
  EXPECT_EQ(saved.remote.at("b").server_revision, landed_at);
  EXPECT_TRUE(saved.unanswered_profile_writes.empty());
  EXPECT_EQ(account().profiles.at("b").revision, landed_at);  // applied once
}

TEST_F(Round, AChangedServerHistoryPullsEverythingAgainAndPushesBackWhatItLacks) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a")));
  catalog().put_profile(profile("b"), true);
  ASSERT_FALSE(round().error);
  ASSERT_TRUE(account().profiles.contains("b"));

  // Restored from a backup taken before "b" arrived.
  account().profiles.erase("b");
  account().restore_history("history-2");
  cloud_.pulls.clear();
  ASSERT_FALSE(round().error);
  EXPECT_EQ(log.count("cloud_sync: the server's sync history changed"), 1u);
  ASSERT_EQ(cloud_.pulls.size(), 2u);
  EXPECT_GT(cloud_.pulls[0].since_revision(), 0u);
  EXPECT_EQ(cloud_.pulls[1].since_revision(), 0u);
  EXPECT_TRUE(account().profiles.contains("b"));
  EXPECT_EQ(device().saved().server_history_id, "history-2");
}

TEST_F(Round, ShippedListsTravelAsStubsBothWays) {
  const std::vector<std::string> shipped = {"one.test", "two.test"};
  catalog().ship(shipped);
  account().put_block_list(pb_list(list("server-list", shipped)));
  catalog().put_list(list("local-list", shipped), true);

  ASSERT_FALSE(round().error);
  // Pulled as a stub and filled in from the shipped body.
  EXPECT_EQ(catalog().lists().at("server-list").entries, shipped);
  ASSERT_EQ(cloud_.pushes.size(), 1u);
  ASSERT_EQ(cloud_.pushes[0].block_list_writes_size(), 1);
  EXPECT_TRUE(cloud_.pushes[0].block_list_writes(0).has_stub());
  EXPECT_EQ(cloud_.pushes[0].block_list_writes(0).stub().body_hash().size(), 32u);
  // The stub landed as the whole list: settled, nothing left to push.
  EXPECT_TRUE(catalog().pending_lists().empty());
  EXPECT_EQ(account().lists.at("local-list").list.entries_size(), 2);
  cloud_.pushes.clear();
  ASSERT_FALSE(round().error);
  EXPECT_TRUE(cloud_.pushes.empty());
}

TEST_F(Round, ABodyTheServerLacksIsSentWholeExactlyOnce) {
  LogCapture log;
  const std::vector<std::string> shipped = {"one.test", "two.test"};
  catalog().ship(shipped);
  catalog().put_list(list("l", shipped), true);
  ASSERT_FALSE(round().error);
  ASSERT_EQ(cloud_.pushes.size(), 2u);
  EXPECT_TRUE(cloud_.pushes[0].block_list_writes(0).has_stub());
  ASSERT_EQ(cloud_.pushes[1].block_list_writes_size(), 1);
  EXPECT_TRUE(cloud_.pushes[1].block_list_writes(0).has_upsert());
  EXPECT_EQ(cloud_.pushes[1].block_list_writes(0).upsert().block_list().entries_size(), 2);
  EXPECT_EQ(cloud_.pushes[1].block_list_write_ids(0).write_id(),
            cloud_.pushes[0].block_list_write_ids(0).write_id());
  EXPECT_TRUE(catalog().pending_lists().empty());
  EXPECT_EQ(log.count("cloud_sync: the server does not hold these block-list bodies"), 1u);
}

TEST_F(Round, AResendAnsweredWithTheWrongCountKeepsTheListPending) {
  LogCapture log;
  const std::vector<std::string> shipped = {"one.test"};
  catalog().ship(shipped);
  catalog().put_list(list("l", shipped), true);
  cloud_.push_scripts.push_back(ModelCloud::edit_push([](pb::PushChangesResponse&) {}));
  cloud_.push_scripts.push_back(ModelCloud::edit_push(
      [](pb::PushChangesResponse& r) { r.add_block_list_results()->mutable_success(); }));
  const FullSync out = round();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "cloud_sync: re-sent 1 block list(s) whole and got 2 result(s) back");
  EXPECT_EQ(error_type(log, "sync.round"), "protocol");
  EXPECT_TRUE(catalog().pending_lists().contains("l"));
}

TEST_F(Round, APushAnsweredWithTheWrongCountChangesNothing) {
  LogCapture log;
  catalog().put_profile(profile("p"), true);
  catalog().put_list(list("l", {"x.test"}), true);
  ASSERT_FALSE(round().error);  // both known to the server now
  Profile p = catalog().profiles().at("p");
  p.name = "renamed";
  catalog().put_profile(p, true);
  BlockList l = catalog().lists().at("l");
  l.entries.push_back("y.test");
  catalog().put_list(l, true);  // a list edit: no push-first
  const auto before = device().saved();
  cloud_.push_scripts.push_back(ModelCloud::answer_push([](const pb::PushChangesRequest& r) {
    pb::PushChangesResponse answer;
    for (int i = 0; i < r.block_list_writes_size(); ++i) answer.add_block_list_results();
    return answer;  // one profile result short
  }));
  const FullSync out = round();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "cloud_sync: push result count 0 != writes 1");
  EXPECT_EQ(error_type(log, "sync.push.apply"), "protocol");
  EXPECT_EQ(catalog().pending_profiles(), (std::set<std::string>{"p"}));
  EXPECT_EQ(catalog().pending_lists(), (std::set<std::string>{"l"}));
  const auto after = device().saved();
  EXPECT_EQ(after.remote, before.remote);
  EXPECT_EQ(after.remote_block_lists, before.remote_block_lists);
  EXPECT_EQ(after.profile_bases, before.profile_bases);
  EXPECT_EQ(after.block_list_bases, before.block_list_bases);
}

TEST_F(Round, APullFailureAppliesNothingAndAPushFailureKeepsThePull) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a")));
  cloud_.pull_scripts.push_back(ModelCloud::fail_pull(std::string(vantrel_sync::update_required::kMarker) +
                                                      ": pull_changes: please update"));
  FullSync refused = round();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(error_type(log, "sync.full"), "update_required");
  EXPECT_TRUE(catalog().profiles().empty());

  catalog().put_profile(profile("b"), true);
  cloud_.push_scripts.push_back(ModelCloud::fail_push("push_changes: UNAVAILABLE: gone"));
  FullSync pushless = round();
  ASSERT_TRUE(pushless.error);
  EXPECT_EQ(*pushless.error, "push_changes: UNAVAILABLE: gone");
  EXPECT_EQ(error_type(log, "sync.full"), "rpc");
  EXPECT_TRUE(catalog().profiles().contains("a"));  // the pull stays applied and saved
  EXPECT_TRUE(device().saved().remote.contains("a"));
  EXPECT_TRUE(catalog().pending_profiles().contains("b"));
}

TEST_F(Round, AProfileWriteRefusedTwiceAtOneRevisionStaysPending) {
  LogCapture log;
  catalog().put_profile(profile("p"), true);
  auto conflict_at_9 = [] {
    return ModelCloud::answer_push([](const pb::PushChangesRequest& r) {
      pb::PushChangesResponse answer;
      for (const auto& w : r.writes()) {
        auto* c = answer.add_results()->mutable_conflict();
        c->set_profile_id(w.upsert().profile().id());
        c->set_server_revision(9);
        c->set_client_expected_revision(w.upsert().expected_base_revision());
      }
      return answer;
    });
  };
  cloud_.push_scripts.push_back(conflict_at_9());
  ASSERT_FALSE(round().error);
  EXPECT_EQ(device().saved().conflict_rebase.at("p"), 9u);
  EXPECT_EQ(device().saved().remote.at("p").server_revision, 9u);
  cloud_.push_scripts.push_back(conflict_at_9());
  ASSERT_FALSE(round().error);
  EXPECT_EQ(cloud_.pushes.back().writes(0).upsert().expected_base_revision(), 9u);
  EXPECT_GE(log.count("cloud_sync: the server keeps REFUSING this profile write"), 1u);
  EXPECT_TRUE(catalog().pending_profiles().contains("p"));
}

TEST_F(Round, AListWriteRefusedTwiceAtOneRevisionStaysPendingAndIsRetried) {
  // An older server refuses to re-create a deleted list id. This device kept the list (a lock here
  // holds it) and strengthened it; the edit must not be dropped.
  LogCapture log;
  account().refuses_recreating_deleted_rows = true;
  account().put_block_list(pb_list(list("l", {"a.test"})));
  Profile holder = locked(profile("holder"));
  holder.rules.website_block_list_ids = {"l"};
  catalog().put_profile(holder, true);
  ASSERT_FALSE(round().error);
  account().delete_block_list("l");
  ASSERT_FALSE(round().error);  // the pulled delete is refused here: a lock holds the list
  ASSERT_TRUE(catalog().lists().contains("l"));

  BlockList stronger = catalog().lists().at("l");
  stronger.entries.push_back("b.test");
  catalog().put_list(stronger, true);
  ASSERT_FALSE(round().error);  // first refusal: rebase and retry
  ASSERT_FALSE(round().error);  // second refusal at the same revision
  ASSERT_FALSE(round().error);
  EXPECT_TRUE(catalog().pending_lists().contains("l"));
  EXPECT_EQ(catalog().lists().at("l"), stronger);
  EXPECT_GE(log.count("cloud_sync: the server keeps REFUSING this block-list write"), 2u);
}

TEST_F(Round, AFailedCheckpointSaveFailsTheRoundWithIoAndTheNextRoundRepeatsTheWork) {
  LogCapture log;
  account().put_profile(pb_profile(profile("a")));
  // The checkpoint's staging name taken by a folder: every save fails until it goes.
  std::filesystem::create_directories(state::staging_path(device().checkpoint()) / "blocker");
  const FullSync failed = round();
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(error_type(log, "sync.full"), "io");
  EXPECT_TRUE(state::checkpoint_save_failing_at(device().checkpoint()));

  std::filesystem::remove_all(state::staging_path(device().checkpoint()));
  cloud_.pulls.clear();
  ASSERT_FALSE(round().error);
  ASSERT_EQ(cloud_.pulls.size(), 1u);
  EXPECT_EQ(cloud_.pulls[0].since_revision(), 0u);  // the unsaved pull is pulled again
  EXPECT_TRUE(device().saved().remote.contains("a"));
  EXPECT_FALSE(state::checkpoint_save_failing_at(device().checkpoint()));
}

// The folder taken away between the pull and the save: the round fails with kind "io" and the next
// one, with the folder writable again, repeats the pull. Run in a child without root, since root
// writes into a read-only folder.
TEST(RoundOnDisk, AFolderMadeReadOnlyMidRoundFailsWithIoAndTheNextRoundRepeatsTheWork) {
  const auto dir = scratch_dir("read-only");
  const auto folder = dir / "data";
  std::filesystem::create_directories(folder);
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(10);
    int code = 0;
    {
      vantrel_runtime::Runtime rt({.name = "read-only", .worker_threads = 1});
      Device device(folder);
      ModelCloud cloud;
      device.env.transport = cloud.factory();
      cloud.account.put_profile(pb_profile(profile("a")));
      cloud.pull_scripts.push_back(
          ModelCloud::edit_pull([&](pb::PullChangesResponse&) { ::chmod(folder.c_str(), 0500); }));
      LogCapture log;
      const FullSync failed = device.round(rt, token_store());
      auto spans = log.spans("sync.full");
      if (!failed.error)
        code = 11;
      else if (spans.empty() || spans.back().fields["error.type"] != "io")
        code = 12;
      else if (!device.catalog.profiles().contains("a"))
        code = 13;  // the pull was applied in memory
      ::chmod(folder.c_str(), 0700);
      cloud.pulls.clear();
      const FullSync again = device.round(rt, token_store());
      if (code == 0 && again.error)
        code = 14;
      else if (code == 0 && (cloud.pulls.size() != 1 || cloud.pulls[0].since_revision() != 0))
        code = 15;
      else if (code == 0 && !device.saved().remote.contains("a"))
        code = 16;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "11: the round succeeded; 12: not kind io; 13: the pull was not applied; "
         "14: the next round failed; 15: it did not pull from 0; 16: not saved";
}

}  // namespace
