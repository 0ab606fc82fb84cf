#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/tests/backend/backend_fixture.h"
#include "shared/runtime/try.h"
#include "sync/engine/testing/log_capture.h"

namespace vantrel_daemon_backend::testing {
namespace {

HarnessOptions quiet() {
  HarnessOptions o;
  o.background_tasks = false;
  return o;
}

TEST(WriteBatch, OnlyTheOutermostEndWritesAndCompiles) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  const auto compiles = b.enforcement_plan().compilations();
  b.begin_write_batch();
  b.begin_write_batch();
  ASSERT_TRUE(b.register_profile(make_profile("a")));
  ASSERT_TRUE(b.register_profile(make_profile("b")));
  b.recompile();
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_EQ(b.enforcement_plan().compilations(), compiles);
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_EQ(h.stores().profile_writes, 1);
  EXPECT_EQ(h.stores().profiles.size(), 2u);
  EXPECT_EQ(b.enforcement_plan().compilations(), compiles + 1);
}

TEST(WriteBatch, EndWithoutABatchDoesNothing) {
  BackendHarness h(quiet());
  EXPECT_FALSE(h.backend().end_write_batch());
  EXPECT_EQ(h.stores().profile_writes, 0);
}

TEST(WriteBatch, ABatchOnAnotherThreadDefersNothingHere) {
  BackendHarness h(quiet());
  h.backend().begin_write_batch();
  std::thread other([&] { ASSERT_TRUE(h.backend().register_profile(make_profile("x"))); });
  other.join();
  EXPECT_EQ(h.stores().profile_writes, 1);
  EXPECT_FALSE(h.backend().end_write_batch());
}

TEST(WriteBatch, TwoFailedStoresOneTextInStoreOrderAndNeitherKeepsTheChange) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  h.stores().fail_profiles = true;
  h.stores().fail_block_lists = true;
  b.begin_write_batch();
  ASSERT_TRUE(b.register_profile(make_profile("a")));
  b.edit_block_list(BlockList{"l", "List", vantrel_core::domain::BlockListKind::Websites, {"x.example"}});
  auto text = b.end_write_batch();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "profiles.json: disk full; block_lists.json: read-only file system");
  // Put back as the files hold them: memory and disk agree, so neither store is behind.
  EXPECT_FALSE(b.get_profile("a"));
  EXPECT_FALSE(b.get_block_list("l"));
  EXPECT_FALSE(b.any_store_behind());

  // Nothing the batch was told failed is written later.
  h.stores().fail_profiles = false;
  h.stores().fail_block_lists = false;
  EXPECT_TRUE(b.rewrite_stores_behind());
  ASSERT_TRUE(b.register_profile(make_profile("b")));
  EXPECT_EQ(h.stores().profiles.size(), 1u);
  EXPECT_FALSE(h.stores().block_lists.contains("l"));
}

TEST(WriteBatch, ABatchThatChangesNothingRetriesAStoreThatIsBehind) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  ASSERT_TRUE(b.register_profile(make_profile("p")));
  h.stores().fail_local_dirty = true;
  b.begin_write_batch();
  b.mark_local_dirty("p");
  EXPECT_EQ(*b.end_write_batch(), "vantrel_local_dirty.json: quota exceeded");
  EXPECT_TRUE(b.any_store_behind());
  h.stores().fail_local_dirty = false;
  b.begin_write_batch();
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_FALSE(b.any_store_behind());
  EXPECT_EQ(h.stores().local_dirty.profiles, (std::set<std::string>{"p"}));
}

// A write that could not be stored fails the operation, with the file and the reason, and leaves
// memory as the file holds it; the next write does not carry the refused change. The operation's span
// is marked failed with the status's own name.
TEST(StoreFailure, EveryRefusedWriteIsAnsweredAndPutBack) {
  struct Case {
    const char* what;
    const char* span;
    std::function<vantrel_runtime::Result<void>(Backend&)> act;
  };
  const Case cases[] = {
      {"create", "profile.register",
       [](Backend& b) -> vantrel_runtime::Result<void> {
         VANTREL_TRY(b.register_profile_guarded(
             make_profile("new"), RegisterGuard::stored_equals(std::nullopt), LocalDirtyChange::Keep));
         return {};
       }},
      {"update", "profile.edit",
       [](Backend& b) -> vantrel_runtime::Result<void> {
         Profile p = *b.get_profile("kept");
         p.name = "renamed";
         p.rules.blocked_websites.push_back("more.example");
         bool pass = false;
         return b.update_profile_checked("kept", p, false, {}, pass);
       }},
      {"update to another condition", "profile.edit",
       [](Backend& b) -> vantrel_runtime::Result<void> {
         Profile p = *b.get_profile("kept");
         p.activation_condition = vantrel_core::domain::make_or({});
         bool pass = false;
         return b.update_profile_checked("kept", p, false, {}, pass);
       }},
      {"delete", "profile.remove", [](Backend& b) { return b.remove_profile_checked("kept"); }},
      {"switch", nullptr,
       [](Backend& b) -> vantrel_runtime::Result<void> {
         VANTREL_TRY(b.set_profile_enabled("kept", !b.get_profile("kept")->enabled));
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BackendHarness h(quiet());
    auto& b = h.backend();
    ASSERT_TRUE(b.register_profile(make_profile("kept")));
    const Profile stored = *b.get_profile("kept");
    const int writes = h.stores().profile_writes;
    h.stores().fail_profiles = true;
    vantrel_sync::engine::testing::LogCapture log;
    auto refused = c.act(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, vantrel_runtime::ErrorCode::ResourceExhausted);
    EXPECT_EQ(refused.error().message, "profiles.json: disk full");
    if (c.span != nullptr) {
      const auto spans = log.spans(c.span);
      ASSERT_FALSE(spans.empty());
      EXPECT_EQ(spans.back().fields.at("otel.status_code"), "ERROR");
      EXPECT_EQ(spans.back().fields.at("error.type"), "resource_exhausted");
    }
    EXPECT_FALSE(b.any_store_behind());
    auto all = b.get_all_profiles();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], stored);
    EXPECT_EQ(h.stores().profile_writes, writes);

    h.stores().fail_profiles = false;
    ASSERT_TRUE(b.register_profile(make_profile("later")));
    EXPECT_EQ(h.stores().profiles.size(), 2u);
    EXPECT_EQ(h.stores().profiles.at("kept"), stored);
    EXPECT_TRUE(b.rewrite_stores_behind());
  }
}

TEST(StoreFailure, ARefusedBlockListEditIsPutBackAsTheFileHoldsIt) {
  HarnessOptions o = quiet();
  o.block_lists["l"] = BlockList{"l", "List", vantrel_core::domain::BlockListKind::Websites, {"a.example"}};
  BackendHarness h(o);
  auto& b = h.backend();
  h.stores().fail_block_lists = true;
  BlockList edited = *b.get_block_list("l");
  edited.entries.push_back("b.example");
  auto refused = b.update_block_list_as_user(edited);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, vantrel_runtime::ErrorCode::Unavailable);
  EXPECT_EQ(refused.error().message, "block_lists.json: read-only file system");
  EXPECT_EQ(b.get_block_list("l")->entries, (std::vector<std::string>{"a.example"}));
  auto deleted = b.delete_block_list_unless_held("l");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(b.get_block_list("l"));
  EXPECT_FALSE(b.any_store_behind());
}

// Writers that overlap share writes, and each is answered only once a write holding its own change
// has ended.
TEST(StoreWrites, OverlappingWritersShareWritesAndAreAnsweredAfterTheirOwn) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  h.stores().profile_write_ms = 20;
  constexpr int kWriters = 8, kEach = 5;
  std::atomic<int> missing{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (!b.register_profile(make_profile(id))) {
          ++missing;
          continue;
        }
        std::lock_guard lock(h.stores().mutex);
        if (!h.stores().profiles.contains(id)) ++missing;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(h.stores().profiles.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_LT(h.stores().profile_writes, kWriters * kEach);
}

TEST(StoreWrites, BigRowsKeptBetweenWritesAreWrittenAndPutBackAsRendered) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  // A row of ~60 kB of sites beside a small one: each kept in its own form between writes.
  Profile big = make_profile("big");
  for (int i = 0; i < 2000; ++i)
    big.rules.blocked_websites.push_back("site-" + std::to_string(i) + ".example");
  ASSERT_TRUE(b.register_profile(big));
  ASSERT_TRUE(b.register_profile(make_profile("small")));
  const Profile stored_big = *b.get_profile("big");
  const Profile stored_small = *b.get_profile("small");
  auto row_of = [&](const std::string& id) {
    std::lock_guard lock(h.stores().mutex);
    return h.stores().profile_rows.at(id);
  };
  const std::string big_row = storage::render_profile_row(stored_big);
  ASSERT_GT(big_row.size(), std::size_t{32} << 10);
  EXPECT_EQ(row_of("big"), big_row);

  // Written again from what was kept, byte for byte, while another row changes.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(b.set_profile_enabled("small", round != 0));
    EXPECT_EQ(row_of("big"), big_row);
  }

  // A refused write puts back the big row as the file holds it.
  Profile edited = stored_big;
  edited.rules.blocked_websites.push_back("one-more.example");
  h.stores().fail_profiles = true;
  bool pass = false;
  ASSERT_FALSE(b.update_profile_checked("big", edited, false, {}, pass));
  EXPECT_EQ(*b.get_profile("big"), stored_big);
  h.stores().fail_profiles = false;
  const int writes = h.stores().profile_writes;
  ASSERT_TRUE(b.set_profile_enabled("small", false));
  EXPECT_GT(h.stores().profile_writes, writes);
  EXPECT_EQ(row_of("big"), big_row);
  {
    std::lock_guard lock(h.stores().mutex);
    EXPECT_EQ(h.stores().profiles.at("big"), stored_big);
  }
}

TEST(WriteBatch, HeldProfileStoreIsNeverWritten) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  b.hold_profile_store_behind();
  b.begin_write_batch();
  ASSERT_TRUE(b.register_profile(make_profile("a")));
  auto text = b.end_write_batch();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "profiles.json: left as it is by this process, which could not read it (and no sync round lands "
            "until a "
            "process can)");
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_TRUE(b.rewrite_stores_behind());
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_TRUE(b.any_store_behind());
}

TEST(WriteBatch, RewriteStoresBehindRetriesInOrder) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  ASSERT_TRUE(b.register_profile(make_profile("p")));
  h.stores().fail_local_dirty = true;
  b.mark_local_dirty("p");
  EXPECT_TRUE(b.any_store_behind());
  EXPECT_FALSE(b.rewrite_stores_behind());
  h.stores().fail_local_dirty = false;
  EXPECT_TRUE(b.rewrite_stores_behind());
  EXPECT_EQ(h.stores().local_dirty.profiles, (std::set<std::string>{"p"}));
}

TEST(LocalDirty, MarksRaiseTheCountersAndClearsAlwaysRewrite) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  b.mark_local_dirty("p");
  b.mark_local_dirty("p");
  EXPECT_EQ(b.pending_pushes().edit_sequence, 2u);
  EXPECT_EQ(b.pending_pushes().dirtied_at, 2u);
  EXPECT_TRUE(b.is_local_dirty("p"));
  const int writes = h.stores().local_dirty_writes;
  b.clear_local_dirty("never-marked");
  EXPECT_EQ(h.stores().local_dirty_writes, writes + 1);
  b.clear_local_dirty("p");
  EXPECT_FALSE(b.is_local_dirty("p"));
  EXPECT_EQ(b.pending_pushes().edit_sequence, 2u);
  // A registration with the mark change does not raise `dirtied_at`.
  ASSERT_TRUE(
      b.register_profile_guarded(make_profile("q"), RegisterGuard::unconditional(), LocalDirtyChange::Mark));
  EXPECT_TRUE(b.is_local_dirty("q"));
  EXPECT_EQ(b.pending_pushes().dirtied_at, 2u);
}

// A mark the store already holds writes nothing more; one whose write failed stays behind until a
// write succeeds, however often it is marked again.
TEST(LocalDirty, AMarkAlreadyStoredWritesNothingMore) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  for (const char* id : {"p", "q", "r"}) ASSERT_TRUE(b.register_profile(make_profile(id)));
  b.mark_local_dirty("p");
  const int writes = h.stores().local_dirty_writes;
  b.mark_local_dirty("p");
  EXPECT_EQ(h.stores().local_dirty_writes, writes);
  EXPECT_EQ(b.pending_pushes().dirtied_at, 2u) << "the counters move all the same";
  b.mark_local_dirty("q");
  EXPECT_EQ(h.stores().local_dirty_writes, writes + 1);

  h.stores().fail_local_dirty = true;
  b.mark_local_dirty("r");
  b.mark_local_dirty("r");
  EXPECT_TRUE(b.any_store_behind());
  h.stores().fail_local_dirty = false;
  b.mark_local_dirty("r");
  EXPECT_TRUE(b.any_store_behind()) << "a mark that changed nothing does not pass for the failed write";
  EXPECT_TRUE(b.rewrite_stores_behind());
  EXPECT_EQ(h.stores().local_dirty.profiles, (std::set<std::string>{"p", "q", "r"}));
}

// A mark goes to disk only with its row or after it: a mark of a row the store has not taken waits,
// and goes with the write that stores the row.
TEST(LocalDirty, AMarkWaitsForItsRowToBeStored) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  h.stores().fail_profiles = true;
  EXPECT_FALSE(
      b.register_profile_guarded(make_profile("p"), RegisterGuard::unconditional(), LocalDirtyChange::Mark));
  b.mark_local_dirty("elsewhere");
  EXPECT_FALSE(h.stores().local_dirty.profiles.contains("p"));
  EXPECT_FALSE(h.stores().local_dirty.profiles.contains("elsewhere"));
  h.stores().fail_profiles = false;
  ASSERT_TRUE(
      b.register_profile_guarded(make_profile("p"), RegisterGuard::unconditional(), LocalDirtyChange::Mark));
  EXPECT_TRUE(h.stores().profiles.contains("p"));
  EXPECT_TRUE(h.stores().local_dirty.profiles.contains("p"));
  EXPECT_FALSE(h.stores().local_dirty.profiles.contains("elsewhere"));
}

// A row leaves the disk only after its mark has: another thread's write that stores the catalog
// while a delete is between taking the row out of memory and clearing its mark takes the mark off
// the disk first.
TEST(LocalDirty, ARowRemovedByAnotherThreadsWriteNeverLeavesItsMarkBehind) {
  auto stores = std::make_shared<MemoryStores>();
  stores->password_tries["gone"] = {1, 1'799'999'000};
  HarnessOptions o = quiet();
  o.stores = stores;
  BackendHarness h(o);
  auto& b = h.backend();
  ASSERT_TRUE(b.register_profile_guarded(make_profile("gone"), RegisterGuard::unconditional(),
                                         LocalDirtyChange::Mark));
  ASSERT_TRUE(b.edit_block_list(
      make_list("list-gone", vantrel_core::domain::BlockListKind::Websites, {"a.example"})));
  ASSERT_TRUE(stores->local_dirty.profiles.contains("gone"));
  ASSERT_TRUE(stores->local_dirty.block_lists.contains("list-gone"));

  // The delete's own steps after the row left memory: another writer stores the catalog in between.
  bool ran = false;
  stores->on_password_tries_write = [&] {
    if (std::exchange(ran, true)) return;
    std::thread other([&] {
      EXPECT_TRUE(b.register_profile_guarded(make_profile("other"), RegisterGuard::unconditional(),
                                             LocalDirtyChange::Mark));
    });
    other.join();
  };
  ASSERT_TRUE(b.remove_profile_checked("gone"));
  ASSERT_TRUE(ran);

  // A list deleted while another list is written.
  ASSERT_TRUE(b.edit_block_list(
      make_list("list-kept", vantrel_core::domain::BlockListKind::Websites, {"b.example"})));
  ASSERT_TRUE(b.delete_block_list("list-gone"));

  EXPECT_FALSE(stores->profiles.contains("gone"));
  EXPECT_FALSE(stores->local_dirty.profiles.contains("gone"));
  EXPECT_TRUE(stores->local_dirty.profiles.contains("other"));
  EXPECT_FALSE(stores->block_lists.contains("list-gone"));
  EXPECT_TRUE(stores->marks_without_rows.empty()) << stores->marks_without_rows.front();
}

TEST(OwnWriteBatch, DroppingAnArmedGuardEndsTheBatch) {
  BackendHarness h(quiet());
  {
    auto batch = OwnWriteBatch::open(h.backend());
    ASSERT_TRUE(h.backend().register_profile(make_profile("a")));
    EXPECT_EQ(h.stores().profile_writes, 0);
  }
  EXPECT_EQ(h.stores().profile_writes, 1);
}

// A refused write is put back and compiled as the file holds it: none of the refused row stays
// enforced, with a write that is quick or slow.
TEST(RegisterWrite, ARefusedWriteLeavesNoneOfItsRowEnforced) {
  for (int write_ms : {0, 30}) {
    BackendHarness h(quiet());
    ASSERT_TRUE(h.backend().register_profile(make_profile("kept")));
    h.stores().profile_write_ms = write_ms;
    h.stores().fail_profiles = true;
    Profile p = make_profile("refused");
    p.rules.blocked_websites = {"refused.example"};
    auto made = h.backend().register_profile_guarded(p, RegisterGuard::stored_equals(std::nullopt),
                                                     LocalDirtyChange::Keep);
    ASSERT_FALSE(made) << write_ms;
    EXPECT_FALSE(h.backend().get_profile("refused")) << write_ms;
    EXPECT_TRUE(h.backend().get_profile("kept")) << write_ms;
    const auto blocks = h.applied_url_blocks();
    EXPECT_EQ(std::find(blocks.begin(), blocks.end(), "refused.example"), blocks.end()) << write_ms;
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
