// Block lists under the holds of restricted profiles: the refusal table, the time boundaries of a
// hold, the retries of a user's edit, and writers racing on one list.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "daemon/backend/tests/backend/backend_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using vantrel_core::domain::BlockListKind;
using vantrel_core::domain::Condition;
using vantrel_core::domain::ConditionType;
using vantrel_core::domain::PasswordLock;
using vantrel_core::domain::ProductiveTimeCondition;
using vantrel_core::domain::Session;
using vantrel_core::domain::TimerLock;

constexpr std::uint64_t kNow = 1'800'000'000;

constexpr const char* kKind =
    "This list is used by a locked profile, so its type can't be changed until that profile is unlocked.";
constexpr const char* kAddOnly =
    "This list is used by a locked profile, so entries can be added to it but not removed until that profile "
    "is unlocked.";
constexpr const char* kRemoveOnly =
    "This list counts toward a locked profile's productive-time goal, so entries can be removed from it but "
    "not added until that profile is unlocked.";
constexpr const char* kFrozen =
    "This list is used by a locked profile both to block and to count productive time, so its entries can't "
    "change until that profile is unlocked. You can still rename it.";
constexpr const char* kHeldDelete =
    "This list is used by a locked profile, so it can't be deleted until that profile is unlocked. You can "
    "still add entries to it.";

Expr productive() {
  return Condition{ConditionType::ProductiveTimeReached, ProductiveTimeCondition{30}};
}

// How a locked profile uses list "L".
enum class Use { Blocks, Productive, ProductiveNegated, BlocksAndProductive, BlocksButOff, CommittedSession };

std::vector<Profile> users_of_l(Use use) {
  Profile blocker = make_profile("blocker");
  blocker.lock = PasswordLock{"pw"};
  blocker.rules.website_block_list_ids = {"L"};
  Profile counter = make_profile("counter", true, productive());
  counter.lock = PasswordLock{"pw"};
  counter.rules.productive_website_block_list_ids = {"L"};
  switch (use) {
    case Use::Blocks:
      return {blocker};
    case Use::Productive:
      return {counter};
    case Use::ProductiveNegated:
      counter.activation_condition = vantrel_core::domain::make_not(productive());
      return {counter};
    case Use::BlocksAndProductive:
      return {blocker, counter};
    case Use::BlocksButOff:
      blocker.enabled = false;
      return {blocker};
    case Use::CommittedSession:
      blocker.lock.reset();
      blocker.session = Session{kNow - 60, kNow + 600, true, {}};
      return {blocker};
  }
  return {};
}

TEST(BlockListHold, UserEditsAgainstEveryHold) {
  struct Case {
    const char* name;
    Use use;
    std::optional<BlockList> stored;
    BlockList sent;
    const char* refusal;  // null: allowed
  };
  const BlockList ab = make_list("L", BlockListKind::Websites, {"a.example", "b.example"});
  auto with = [&](std::vector<std::string> entries) {
    BlockList l = ab;
    l.entries = std::move(entries);
    return l;
  };
  BlockList renamed = ab;
  renamed.name = "Renamed";
  BlockList as_dns = ab;
  as_dns.kind = BlockListKind::Dns;
  const BlockList empty = with({});
  const std::vector<std::string> abc = {"a.example", "b.example", "c.example"};
  const Case cases[] = {
      {"blocks: add", Use::Blocks, ab, with(abc), nullptr},
      {"blocks: remove", Use::Blocks, ab, with({"a.example"}), kAddOnly},
      {"blocks: rename", Use::Blocks, ab, renamed, nullptr},
      {"blocks: kind, entries unchanged", Use::Blocks, ab, as_dns, kKind},
      {"blocks: absent list, entries", Use::Blocks, std::nullopt, with(abc), nullptr},
      {"blocks: absent list, empty", Use::Blocks, std::nullopt, empty, nullptr},
      {"productive: add", Use::Productive, ab, with(abc), kRemoveOnly},
      {"productive: remove", Use::Productive, ab, with({"b.example"}), nullptr},
      {"productive: absent list, entries", Use::Productive, std::nullopt, with({"a.example"}), kRemoveOnly},
      {"productive: absent list, empty", Use::Productive, std::nullopt, empty, nullptr},
      {"productive under not: remove", Use::ProductiveNegated, ab, with({"b.example"}), kAddOnly},
      {"productive under not: add", Use::ProductiveNegated, ab, with(abc), nullptr},
      {"both: same set reordered and repeated", Use::BlocksAndProductive, ab,
       with({"b.example", "a.example", "a.example"}), nullptr},
      {"both: remove", Use::BlocksAndProductive, ab, with({"a.example"}), kFrozen},
      {"both: add", Use::BlocksAndProductive, ab, with(abc), kFrozen},
      {"both: rename", Use::BlocksAndProductive, ab, renamed, nullptr},
      {"both: kind before entries", Use::BlocksAndProductive, ab, as_dns, kKind},
      {"both: absent list, empty", Use::BlocksAndProductive, std::nullopt, empty, nullptr},
      {"both: absent list, entries", Use::BlocksAndProductive, std::nullopt, with({"a.example"}), kFrozen},
      {"off without a session: anything", Use::BlocksButOff, ab, as_dns, nullptr},
      {"committed session, no lock: remove", Use::CommittedSession, ab, with({"a.example"}), kAddOnly},
      {"committed session, no lock: add", Use::CommittedSession, ab, with(abc), nullptr},
  };
  // Each edit sent as a list of its own and as views into a request, as the daemon reads one.
  for (const auto& c : cases)
    for (const bool as_views : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_views ? ", as views" : ""));
      HarnessOptions options;
      if (c.stored) options.block_lists["L"] = *c.stored;
      BackendHarness h(options);
      for (const auto& p : users_of_l(c.use)) ASSERT_TRUE(h.backend().register_profile(p));
      const int writes = h.stores().block_list_writes;

      const std::vector<std::string_view> views(c.sent.entries.begin(), c.sent.entries.end());
      auto r = as_views ? h.backend().update_block_list_as_user(
                              BlockListEdit{c.sent.id, c.sent.name, c.sent.kind, views})
                        : h.backend().update_block_list_as_user(c.sent);
      if (c.refusal) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, status_code::kFailedPrecondition);
        EXPECT_EQ(r.error().message, c.refusal);
        EXPECT_EQ(h.backend().get_block_list("L"), c.stored);
        EXPECT_EQ(h.stores().block_list_writes, writes);
        EXPECT_FALSE(h.stores().local_dirty.block_lists.contains("L"));
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(h.backend().get_block_list("L"), c.sent);
        EXPECT_EQ(h.stores().block_lists.at("L"), c.sent);
        EXPECT_TRUE(h.stores().local_dirty.block_lists.contains("L"));
      }
    }
}

// A rename (or a new kind) leaves the stored entries where they lie, with their sorted view, under a
// new version; any other edit replaces them.
TEST(BlockListWrites, ARenameKeepsTheStoredEntries) {
  BlockListsHandle lists;
  std::unique_lock lock(lists.mutex);
  lists.put(make_list("L", BlockListKind::Websites, {"b.example", "a.example"}));
  const std::uint64_t before = lists.version("L");
  const char* entries = lists.find("L")->entries.text().data();
  const std::vector<std::string_view>* sorted = &lists.sorted_entries("L");
  lists.rename("L", "Renamed", BlockListKind::Dns);
  const BlockList* stored = lists.find("L");
  EXPECT_EQ(*stored, (BlockList{"L", "Renamed", BlockListKind::Dns, {"b.example", "a.example"}}));
  EXPECT_EQ(stored->entries.text().data(), entries);
  EXPECT_EQ(&lists.sorted_entries("L"), sorted);
  EXPECT_EQ(lists.sorted_entries("L"), (std::vector<std::string_view>{"a.example", "b.example"}));
  EXPECT_GT(lists.version("L"), before);
}

// The hold lasts exactly as long as the restriction: a timer lock up to its expiry, a running session
// up to the earlier of its end and 12 hours after its start, with no wrap-around near the top of time.
TEST(BlockListHold, TimeBoundariesOnBothSides) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    bool enabled;
    std::optional<vantrel_core::domain::LockType> lock;
    std::optional<Session> session;
    bool held;
  };
  const Case cases[] = {
      {"timer expires now", true, TimerLock{60, kNow}, std::nullopt, false},
      {"timer expires in 1 s", true, TimerLock{60, kNow + 1}, std::nullopt, true},
      {"timer expires at the top of time", true, TimerLock{kMax, kMax}, std::nullopt, true},
      {"off, committed session 43199 s old", false, PasswordLock{"pw"}, Session{kNow - 43199, kMax, true, {}},
       true},
      {"off, committed session 43200 s old", false, PasswordLock{"pw"}, Session{kNow - 43200, kMax, true, {}},
       false},
      {"off, session ends in 1 s", false, PasswordLock{"pw"}, Session{kNow - 60, kNow + 1, false, {}}, true},
      {"off, session ends now", false, PasswordLock{"pw"}, Session{kNow - 60, kNow, false, {}}, false},
      {"off, committed session starting near the top of time", false, PasswordLock{"pw"},
       Session{kMax - 5, kMax, true, {}}, true},
      {"off, no session", false, PasswordLock{"pw"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessOptions options;
    options.now_ms = kNow * 1000;
    options.block_lists["L"] = make_list("L", BlockListKind::Websites, {"a.example", "b.example"});
    BackendHarness h(options);
    Profile p = make_profile("p", c.enabled);
    p.lock = c.lock;
    p.session = c.session;
    p.rules.website_block_list_ids = {"L"};
    ASSERT_TRUE(h.backend().register_profile(p));
    EXPECT_EQ(!h.backend().block_list_lock_hold("L").free(), c.held);
    auto r = h.backend().update_block_list_as_user(make_list("L", BlockListKind::Websites, {"a.example"}));
    EXPECT_EQ(r.has_value(), !c.held);
    auto deleted = h.backend().delete_block_list_unless_held("L");
    EXPECT_EQ(deleted.has_value(), !c.held);
    if (!c.held) {
      EXPECT_TRUE(*deleted);
      // The lapsed timer lock went, and the profile waits for a push.
      if (c.lock && std::holds_alternative<TimerLock>(*c.lock)) {
        EXPECT_FALSE(h.backend().get_profile("p")->lock);
        EXPECT_TRUE(h.backend().is_local_dirty("p"));
      }
    }
  }
}

TEST(BlockListHold, AProfileLockedAfterTheReadStillHoldsTheList) {
  HarnessOptions options;
  options.block_lists["L"] = make_list("L", BlockListKind::Websites, {"a.example", "b.example"});
  BackendHarness h(options);
  Profile p = make_profile("p", /*enabled=*/false);
  p.lock = PasswordLock{"pw"};
  p.rules.website_block_list_ids = {"L"};
  ASSERT_TRUE(h.backend().register_profile(p));
  // The profile is switched on between the edit's read and its write.
  h.backend().set_block_list_read_hook([&] {
    Profile on = *h.backend().get_profile("p");
    if (on.enabled) return;
    on.enabled = true;
    ASSERT_TRUE(h.backend().register_profile(on));
  });
  auto r = h.backend().update_block_list_as_user(make_list("L", BlockListKind::Websites, {"a.example"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAddOnly);
  EXPECT_EQ(h.backend().get_block_list("L")->entries.size(), 2u);
}

// An edit of many entries is judged against the stored entries' sorted view, kept between edits: a
// list changed since (by the user or by a pull) is judged by its new entries, never by a stale view.
TEST(UpdateBlockListAsUser, ALongEditIsJudgedByTheEntriesStoredNow) {
  auto many = [](std::string_view prefix, bool reversed) {
    std::vector<std::string> e;
    for (int i = 0; i < 20; ++i) e.push_back(std::string(prefix) + std::to_string(i) + ".example");
    if (reversed) std::reverse(e.begin(), e.end());
    return make_list("L", BlockListKind::Websites, std::move(e));
  };
  HarnessOptions options;
  options.block_lists["L"] = many("old-", false);
  BackendHarness h(options);
  Profile p = make_profile("p");
  p.lock = PasswordLock{"pw"};
  p.rules.website_block_list_ids = {"L"};
  ASSERT_TRUE(h.backend().register_profile(p));

  BlockList dropped = many("old-", true);
  dropped.entries.pop_back();
  auto refused = h.backend().update_block_list_as_user(dropped);  // judged by sorting, and refused
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAddOnly);
  ASSERT_TRUE(h.backend().change_block_list_if(
      "L", BlockListChange{BlockListChange::Put{many("pulled-", false), LocalDirtyChange::Clear}}, nullptr));
  auto r = h.backend().update_block_list_as_user(many("old-", true));  // every pulled entry removed
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAddOnly);
  EXPECT_EQ(h.backend().get_block_list("L"), many("pulled-", false));
  EXPECT_TRUE(h.backend().update_block_list_as_user(many("pulled-", true)));
}

// A pull that replaces the list between each attempt's read and its write, `losses` times.
void race_list_pulls(BackendHarness& h, int losses) {
  auto pulled = std::make_shared<int>(0);
  h.backend().set_block_list_read_hook([&h, pulled, losses] {
    if (*pulled >= losses) return;
    ++*pulled;
    BlockList pull = make_list("L", BlockListKind::Websites, {"pull-" + std::to_string(*pulled)});
    ASSERT_TRUE(h.backend().change_block_list_if(
        "L", BlockListChange{BlockListChange::Put{pull, LocalDirtyChange::Clear}}, nullptr));
  });
}

TEST(UpdateBlockListAsUser, SevenLostRacesThenTheEighthAttemptWrites) {
  BackendHarness h;
  race_list_pulls(h, 7);
  const BlockList mine = make_list("L", BlockListKind::Websites, {"mine.example"});
  ASSERT_TRUE(h.backend().update_block_list_as_user(mine));
  EXPECT_EQ(h.backend().get_block_list("L"), mine);
  EXPECT_TRUE(h.stores().local_dirty.block_lists.contains("L"));
}

TEST(UpdateBlockListAsUser, EightLostRacesAnswerAborted) {
  BackendHarness h;
  race_list_pulls(h, 8);
  auto r = h.backend().update_block_list_as_user(make_list("L", BlockListKind::Websites, {"mine.example"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, status_code::kAborted);
  EXPECT_EQ(r.error().message, "the block list kept changing while it was being saved; try again");
  EXPECT_EQ(h.backend().get_block_list("L")->entries, std::vector<std::string>{"pull-8"});
}

// Eight writers each add their own entry to a list a locked profile blocks with, from the version they
// read. A writer whose version is stale would remove another's entry: the hold refuses it, and it
// reads again. Every answer is a success, that refusal or ABORTED, and no entry is lost.
TEST(UpdateBlockListAsUser, EightConcurrentWritersLoseNoEntry) {
  HarnessOptions options;
  options.block_lists["L"] = make_list("L", BlockListKind::Websites, {"seed.example"});
  BackendHarness h(options);
  Profile p = make_profile("p");
  p.lock = PasswordLock{"pw"};
  p.rules.website_block_list_ids = {"L"};
  ASSERT_TRUE(h.backend().register_profile(p));

  constexpr int kWriters = 8;
  std::atomic<int> unexpected{0}, refusals{0}, aborted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int tries = 0; tries < 1000; ++tries) {
        BlockList next = *h.backend().get_block_list("L");
        next.entries.push_back("w" + std::to_string(w) + ".example");
        auto r = h.backend().update_block_list_as_user(next);
        if (r) return;
        if (r.error().code == status_code::kAborted) {
          ++aborted;
        } else if (r.error().code == status_code::kFailedPrecondition && r.error().message == kAddOnly) {
          ++refusals;
        } else {
          ++unexpected;
          return;
        }
      }
      ++unexpected;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  const BlockList stored = *h.backend().get_block_list("L");
  std::set<std::string> entries(stored.entries.begin(), stored.entries.end());
  EXPECT_TRUE(entries.contains("seed.example"));
  for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(entries.contains("w" + std::to_string(w) + ".example")) << w;
  EXPECT_EQ(entries.size(), 1u + kWriters);
  EXPECT_EQ(h.stores().block_lists.at("L"), stored);
  RecordProperty("stale_refusals", refusals.load());
  RecordProperty("aborted", aborted.load());
}

TEST(BlockListWrites, DeleteAndConditionalChanges) {
  HarnessOptions options;
  options.block_lists["L"] = make_list("L", BlockListKind::Websites, {"a.example"});
  BackendHarness h(options);
  auto& b = h.backend();

  // A productive-time hold refuses the delete with the same text as a blocking one.
  Profile counter = make_profile("counter", true, productive());
  counter.lock = PasswordLock{"pw"};
  counter.rules.productive_website_block_list_ids = {"L"};
  ASSERT_TRUE(b.register_profile(counter));
  auto refused = b.delete_block_list_unless_held("L");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, status_code::kFailedPrecondition);
  EXPECT_EQ(refused.error().message, kHeldDelete);
  EXPECT_TRUE(b.get_block_list("L"));

  // A refused predicate changes nothing; ClearDirty only clears the mark.
  b.edit_block_list(make_list("M", BlockListKind::Dns, {"x.example"}));
  EXPECT_TRUE(h.stores().local_dirty.block_lists.contains("M"));
  const int writes = h.stores().block_list_writes;
  EXPECT_FALSE(b.change_block_list_if("M", BlockListChange{BlockListChange::Remove{}},
                                      [](const BlockList*, bool dirty) { return !dirty; }));
  EXPECT_TRUE(b.get_block_list("M"));
  EXPECT_TRUE(b.change_block_list_if("M", BlockListChange{BlockListChange::ClearDirty{}}, nullptr));
  EXPECT_FALSE(h.stores().local_dirty.block_lists.contains("M"));
  EXPECT_TRUE(b.get_block_list("M"));
  EXPECT_EQ(h.stores().block_list_writes, writes);

  // An unknown id: nothing deleted, its mark cleared all the same.
  b.edit_block_list(make_list("N", BlockListKind::Dns, {}));
  ASSERT_TRUE(b.change_block_list_if("N", BlockListChange{BlockListChange::Remove{}}, nullptr));
  ASSERT_TRUE(b.change_block_list_if("N", BlockListChange{BlockListChange::ClearDirty{}},
                                     [](const BlockList* stored, bool) { return stored == nullptr; }));
  b.mark_local_dirty("unrelated");
  EXPECT_FALSE(b.delete_block_list("gone"));
  EXPECT_TRUE(b.delete_block_list("M"));
  EXPECT_FALSE(h.stores().block_lists.contains("M"));
}

TEST(BlockListReads, SortedByLowerCasedNameStably) {
  HarnessOptions options;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"1", "cherry"}, {"2", "Banana"}, {"3", "apple"}, {"4", "APPLE"}, {"5", "app"}, {"6", "Éclair"}}) {
    options.block_lists[id] = BlockList{id, name, BlockListKind::Websites, {}};
  }
  BackendHarness h(options);
  std::vector<std::string> names;
  for (const auto& l : h.backend().list_block_lists_sorted()) names.push_back(l.name);
  // "APPLE" and "apple" compare equal and keep the map's order (ids 3, 4).
  EXPECT_EQ(names, (std::vector<std::string>{"app", "apple", "APPLE", "Banana", "cherry", "Éclair"}));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

// A wake centuries away (a session that ends in the year 36812) is waited for, not spun on: the wait
// stays inside the steady clock's range.
TEST(WakeTask, AWakeBeyondTheClocksRangeDoesNotSpin) {
  BackendHarness h;
  Profile p = make_profile("far");
  p.session = Session{kNow - 5, std::uint64_t{1} << 40, false, {}};
  ASSERT_TRUE(h.backend().register_profile(p));
  const auto before = h.backend().enforcement_plan().compilations();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(h.backend().enforcement_plan().compilations() - before, 5u);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
