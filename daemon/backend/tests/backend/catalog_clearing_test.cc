// Clearing the catalog on an account switch, and the pending-push marks it leaves behind.
#include <gtest/gtest.h>

#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/tests/backend/backend_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using vantrel_core::domain::BlockListKind;
using vantrel_core::domain::PasswordLock;
using vantrel_core::domain::Session;

std::set<std::string> shipped_ids() {
  std::set<std::string> ids;
  for (const auto& [id, list] : storage::bundled_block_lists::ShippedLists::this_build().seed({}).lists)
    ids.insert(id);
  return ids;
}

std::set<std::string> list_ids(const Backend& b) {
  std::set<std::string> ids;
  for (const auto& l : b.list_block_lists_sorted()) ids.insert(l.id);
  return ids;
}

TEST(ClearCatalog, RemovesLockedProfilesAndListsAndSeedsTheShippedOnes) {
  HarnessOptions options;
  options.block_lists["mine"] = make_list("mine", BlockListKind::Websites, {"a.example"});
  BackendHarness h(options);
  auto& b = h.backend();
  Profile locked = make_profile("locked");
  locked.lock = PasswordLock{"pw"};
  locked.rules.website_block_list_ids = {"mine"};
  ASSERT_TRUE(b.register_profile(locked));
  ASSERT_TRUE(b.register_profile(make_profile("plain", false)));
  ASSERT_TRUE(b.register_profile(storage::degraded_lockdown_profile()));
  b.mark_local_dirty("plain");
  b.edit_block_list(make_list("mine", BlockListKind::Websites, {"a.example", "b.example"}));
  const int dirty_writes = h.stores().local_dirty_writes;
  const int list_writes = h.stores().block_list_writes;

  auto cleared = b.clear_catalog();
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_EQ(cleared->profiles, 2u);
  EXPECT_EQ(cleared->lists, 1u);
  EXPECT_FALSE(cleared->store_error);

  // The lockdown profile is not the account's: it stays while a store cannot be trusted.
  std::vector<std::string> left;
  for (const auto& p : b.get_all_profiles()) left.push_back(p.id);
  EXPECT_EQ(left, std::vector<std::string>{std::string(storage::kDegradedLockdownId)});
  EXPECT_EQ(list_ids(b), shipped_ids());
  EXPECT_FALSE(b.is_local_dirty("plain"));
  EXPECT_TRUE(h.stores().local_dirty.profiles.empty());
  EXPECT_TRUE(h.stores().local_dirty.block_lists.empty());
  // One write batch: each store once, but for the marks, which leave the disk before the rows they
  // name do (a crash between the two writes leaves no mark naming a row that is gone).
  EXPECT_EQ(h.stores().local_dirty_writes, dirty_writes + 2);
  EXPECT_EQ(h.stores().block_list_writes, list_writes + 1);
  EXPECT_TRUE(h.stores().marks_without_rows.empty()) << h.stores().marks_without_rows.front();
}

TEST(ClearCatalog, OnAnEmptyCatalogStillSeedsAndWritesTheMarks) {
  BackendHarness h;
  const int dirty_writes = h.stores().local_dirty_writes;
  auto cleared = h.backend().clear_catalog();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->profiles, 0u);
  EXPECT_EQ(list_ids(h.backend()), shipped_ids());
  EXPECT_EQ(h.stores().local_dirty_writes, dirty_writes + 1);
}

TEST(ClearCatalog, ACommittedSessionOnAnyProfileRefusesAndChangesNothing) {
  HarnessOptions options;
  options.block_lists["mine"] = make_list("mine", BlockListKind::Websites, {"a.example"});
  BackendHarness h(options);
  const std::uint64_t now = h.now_ms() / 1000;
  Profile committed = make_profile("committed");
  committed.session = Session{now - 5, now + 600, true, {}};
  ASSERT_TRUE(h.backend().register_profile(committed));
  ASSERT_TRUE(h.backend().register_profile(make_profile("other")));

  auto refused = h.backend().clear_catalog();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, status_code::kFailedPrecondition);
  EXPECT_EQ(refused.error().message, "This session was committed to and cannot be ended early.");
  EXPECT_EQ(h.backend().get_all_profiles().size(), 2u);
  EXPECT_TRUE(h.backend().get_block_list("mine"));
  auto wiped = h.backend().wipe_for_account_switch();
  ASSERT_FALSE(wiped);
  EXPECT_EQ(wiped.error().message, "This session was committed to and cannot be ended early.");

  // Just past its end the session no longer stops it.
  h.set_now_ms((now + 600) * 1000);
  EXPECT_TRUE(h.backend().clear_catalog());
  EXPECT_TRUE(h.backend().get_all_profiles().empty());
}

TEST(ClearCatalog, AFailedStoreKeepsTheStoredCatalogAndSaysWhy) {
  BackendHarness h;
  ASSERT_TRUE(h.backend().register_profile(make_profile("p")));
  h.stores().fail_profiles = true;
  auto wiped = h.backend().wipe_for_account_switch();
  ASSERT_TRUE(wiped);
  ASSERT_TRUE(*wiped);
  EXPECT_EQ(**wiped, "profiles.json: disk full");
  // What the file holds stays, enforced: the switch did not happen.
  ASSERT_EQ(h.backend().get_all_profiles().size(), 1u);
  EXPECT_EQ(h.backend().get_all_profiles()[0].id, "p");
  EXPECT_FALSE(h.backend().any_store_behind());
}

TEST(PendingPush, TheLockdownProfileIsNeverMarked) {
  BackendHarness h;
  const std::string id(storage::kDegradedLockdownId);
  h.backend().mark_local_dirty(id);
  ASSERT_TRUE(h.backend().register_profile_guarded(storage::degraded_lockdown_profile(),
                                                   RegisterGuard::unconditional(), LocalDirtyChange::Mark));
  EXPECT_FALSE(h.backend().is_local_dirty(id));
  // Nor can the user delete it while it stands in for an untrusted store.
  auto refused = h.backend().remove_profile_checked(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Profile is locked");
  EXPECT_TRUE(h.backend().get_profile(id));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

TEST(DeleteRefusal, EveryRowOnBothSidesOfItsTime) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  constexpr const char* kCommitted = "This session was committed to and cannot be ended early.";
  constexpr const char* kSessionOnly =
      "This profile is off, but a session is running on it, so until the session ends it can only be made "
      "stricter. End the session to change or delete it.";
  struct Case {
    const char* name;
    bool enabled;
    std::optional<vantrel_core::domain::LockType> lock;
    std::optional<Session> session;
    const char* refusal;  // null: may be deleted
  };
  const Case cases[] = {
      {"committed session, no lock", true, std::nullopt, Session{kNow - 60, kNow + 1, true, {}}, kCommitted},
      {"committed session just ended", true, std::nullopt, Session{kNow - 60, kNow, true, {}}, nullptr},
      {"committed session 43200 s old", true, std::nullopt, Session{kNow - 43200, kNow + 600, true, {}},
       nullptr},
      {"locked and on", true, PasswordLock{"pw"}, std::nullopt, "Profile is locked"},
      {"locked, off, session ends in 1 s", false, PasswordLock{"pw"}, Session{kNow - 60, kNow + 1, false, {}},
       kSessionOnly},
      {"locked, off, session ends now", false, PasswordLock{"pw"}, Session{kNow - 60, kNow, false, {}},
       nullptr},
      {"locked, off, no session", false, PasswordLock{"pw"}, std::nullopt, nullptr},
      {"free hold, on", true, vantrel_core::domain::HoldLock{0, 0, 0, {}}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = make_profile("p", c.enabled);
    p.lock = c.lock;
    p.session = c.session;
    auto refusal = delete_refusal(p, kNow);
    ASSERT_EQ(refusal.has_value(), c.refusal != nullptr);
    if (refusal) {
      EXPECT_EQ(refusal->code, status_code::kFailedPrecondition);
      EXPECT_EQ(refusal->message, c.refusal);
    }
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
