#include <gtest/gtest.h>

#include "daemon/backend/tests/backend/backend_fixture.h"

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
  const auto compiles = b.profile_executor().compilations();
  b.begin_write_batch();
  b.begin_write_batch();
  ASSERT_TRUE(b.register_profile(make_profile("a")));
  ASSERT_TRUE(b.register_profile(make_profile("b")));
  b.recompile();
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_EQ(h.stores().profile_writes, 0);
  EXPECT_EQ(b.profile_executor().compilations(), compiles);
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_EQ(h.stores().profile_writes, 1);
  EXPECT_EQ(h.stores().profiles.size(), 2u);
  EXPECT_EQ(b.profile_executor().compilations(), compiles + 1);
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

TEST(WriteBatch, TwoFailedStoresOneTextInStoreOrderAndBothBehind) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  h.stores().fail_profiles = true;
  h.stores().fail_block_lists = true;
  b.begin_write_batch();
  ASSERT_TRUE(b.register_profile(make_profile("a")));
  b.save_block_lists();
  auto text = b.end_write_batch();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "profiles.json: disk full; block_lists.json: read-only file system");
  EXPECT_TRUE(b.any_store_behind());

  // A batch that changes nothing still retries the stores that are behind.
  h.stores().fail_profiles = false;
  h.stores().fail_block_lists = false;
  b.begin_write_batch();
  EXPECT_FALSE(b.end_write_batch());
  EXPECT_FALSE(b.any_store_behind());
  EXPECT_EQ(h.stores().profile_writes, 1);
  EXPECT_EQ(h.stores().block_list_writes, 1);
}

TEST(WriteBatch, FailedThenSuccessfulWriteLeavesTheStoreCurrent) {
  BackendHarness h(quiet());
  auto& b = h.backend();
  h.stores().fail_profiles = true;
  ASSERT_TRUE(b.register_profile(make_profile("a")));  // a failed write never fails the operation
  EXPECT_TRUE(b.get_profile("a"));
  EXPECT_TRUE(b.any_store_behind());
  h.stores().fail_profiles = false;
  ASSERT_TRUE(b.register_profile(make_profile("b")));
  EXPECT_FALSE(b.any_store_behind());
  EXPECT_EQ(h.stores().profiles.size(), 2u);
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
  EXPECT_EQ(b.edit_sequence().load(), 2u);
  EXPECT_EQ(b.dirtied_at().load(), 2u);
  EXPECT_TRUE(b.is_local_dirty("p"));
  const int writes = h.stores().local_dirty_writes;
  b.clear_local_dirty("never-marked");
  EXPECT_EQ(h.stores().local_dirty_writes, writes + 1);
  b.clear_local_dirty("p");
  EXPECT_FALSE(b.is_local_dirty("p"));
  EXPECT_EQ(b.edit_sequence().load(), 2u);
  // A registration with the mark change does not raise `dirtied_at`.
  ASSERT_TRUE(
      b.register_profile_guarded(make_profile("q"), RegisterGuard::unconditional(), LocalDirtyChange::Mark));
  EXPECT_TRUE(b.is_local_dirty("q"));
  EXPECT_EQ(b.dirtied_at().load(), 2u);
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

}  // namespace
}  // namespace vantrel_daemon_backend::testing
