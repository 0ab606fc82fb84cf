#include "core/locks/block_list_hold.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/lock_fixtures.h"

namespace vantrel_core::lock_policy {
namespace {

using namespace vantrel_core::testing;
using Outcome = BlockListHold::Outcome;

constexpr std::uint64_t kT = 1'700'000'000;

BlockList list(std::vector<std::string> entries, BlockListKind kind = BlockListKind::Websites) {
  return BlockList{"L", "My list", kind, std::move(entries)};
}

TEST(BlockListHold, RefuseUpdateTable) {
  const BlockListHold free{}, removals{true, false}, additions{false, true}, frozen{true, true};
  const BlockList current = list({"a", "b"});
  struct Case {
    const char* name;
    BlockListHold hold;
    bool has_current;
    BlockList proposed;
    Outcome expected;
  };
  const Case cases[] = {
      {"free list takes anything", free, true, list({}, BlockListKind::Apps), Outcome::Allowed},
      {"add to blocking list", removals, true, list({"a", "b", "c"}), Outcome::Allowed},
      {"remove from blocking list", removals, true, list({"a"}), Outcome::RemovalRefused},
      {"reorder and duplicate", removals, true, list({"b", "a", "a"}), Outcome::Allowed},
      {"remove from productive list", additions, true, list({"a"}), Outcome::Allowed},
      {"add to productive list", additions, true, list({"a", "b", "c"}), Outcome::AdditionRefused},
      {"replace in frozen list", frozen, true, list({"a", "c"}), Outcome::EntriesFrozen},
      {"rename frozen list", frozen, true, BlockList{"L", "Renamed", BlockListKind::Websites, {"b", "a"}},
       Outcome::Allowed},
      {"kind change with same entries", removals, true, list({"a", "b"}, BlockListKind::Apps),
       Outcome::KindChangeRefused},
      {"new held list counts as empty", additions, false, list({"x"}), Outcome::AdditionRefused},
      {"new held list without entries", additions, false, list({}), Outcome::Allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hold.refuse_update(c.has_current ? &current : nullptr, c.proposed), c.expected) << c.name;
  }
}

// Long lists: an edit of a few entries is judged past the common head and tail, a larger one by
// sorting; both judge the entries as sets (order and duplicates do not count).
TEST(BlockListHold, LongListsAreComparedAsSets) {
  const BlockListHold removals{true, false}, frozen{true, true};
  std::vector<std::string> base;
  for (int i = 0; i < 100; ++i) base.push_back("site-" + std::to_string(i) + ".example");
  const BlockList current = list(base);
  auto edited = [&](auto change) {
    std::vector<std::string> e = base;
    change(e);
    return list(std::move(e));
  };
  struct Case {
    const char* name;
    BlockListHold hold;
    BlockList proposed;
    Outcome expected;
  };
  const Case cases[] = {
      {"head entry repeated at the end", frozen, edited([](auto& e) { e.push_back(e.front()); }),
       Outcome::Allowed},
      {"middle entry moved to the end", frozen,
       edited([](auto& e) { std::rotate(e.begin() + 40, e.begin() + 41, e.end()); }), Outcome::Allowed},
      {"one entry replaced in the middle", frozen, edited([](auto& e) { e[50] = "other.example"; }),
       Outcome::EntriesFrozen},
      {"last entry dropped", removals, edited([](auto& e) { e.pop_back(); }), Outcome::RemovalRefused},
      {"first entry dropped", removals, edited([](auto& e) { e.erase(e.begin()); }), Outcome::RemovalRefused},
      {"reversed", frozen, edited([](auto& e) { std::reverse(e.begin(), e.end()); }), Outcome::Allowed},
      {"reversed with one dropped", removals, edited([](auto& e) {
         std::reverse(e.begin(), e.end());
         e.erase(e.begin() + 30);
       }),
       Outcome::RemovalRefused},
      {"reversed with one added", removals, edited([](auto& e) {
         std::reverse(e.begin(), e.end());
         e.insert(e.begin() + 30, "new.example");
       }),
       Outcome::Allowed},
      {"reversed with one added, frozen", frozen, edited([](auto& e) {
         std::reverse(e.begin(), e.end());
         e.insert(e.begin() + 30, "new.example");
       }),
       Outcome::EntriesFrozen},
  };
  // The stored entries' sorted view, kept by the caller, gives the same judgements.
  const auto sorted = sorted_entries(current.entries);
  int asked = 0;
  const BlockListHold::SortedEntries view = [&]() -> const std::vector<std::string_view>& {
    ++asked;
    return sorted;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hold.refuse_update(&current, c.proposed), c.expected) << c.name;
    EXPECT_EQ(c.hold.refuse_update(&current, c.proposed, &view), c.expected) << c.name << ", sorted view";
  }
  // Asked by the judgements that sort (the move and the reversals) only, never for a few entries.
  EXPECT_EQ(asked, 5);
}

Profile restricted_profile() {
  return profile_with(PasswordLock{"x"}, true);
}

TEST(BlockListHold, WhoHoldsTheList) {
  struct Case {
    const char* name;
    Profile profile;
    BlockListHold expected;
  };
  auto with = [](Profile p, auto edit) {
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"blocks websites with it",
       with(restricted_profile(), [](Profile& p) { p.rules.website_block_list_ids = {"L"}; }),
       {true, false}},
      {"blocks names with it",
       with(restricted_profile(), [](Profile& p) { p.rules.dns_block_list_ids = {"L"}; }),
       {true, false}},
      {"blocks services with it",
       with(restricted_profile(), [](Profile& p) { p.rules.service_block_list_ids = {"L"}; }),
       {true, false}},
      {"blocks apps with it",
       with(restricted_profile(), [](Profile& p) { p.rules.app_block_list_ids = {"L"}; }),
       {true, false}},
      {"allows apps with it",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.app_whitelist_mode = true;
              p.rules.app_block_list_ids = {"L"};
            }),
       {false, true}},
      {"off without session",
       with(profile_with(PasswordLock{"x"}, false),
            [](Profile& p) { p.rules.website_block_list_ids = {"L"}; }),
       {}},
      {"off with running session",
       with(profile_with(PasswordLock{"x"}, false),
            [](Profile& p) {
              p.rules.website_block_list_ids = {"L"};
              p.session = make_session(kT - 5, kT + 5, false);
            }),
       {true, false}},
      {"expired timer",
       with(profile_with(TimerLock{60, kT - 1}), [](Profile& p) { p.rules.website_block_list_ids = {"L"}; }),
       {}},
      {"no lock",
       with(profile_with(std::nullopt), [](Profile& p) { p.rules.website_block_list_ids = {"L"}; }),
       {}},
      {"productive goal",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition = productive(60);
            }),
       {false, true}},
      {"productive goal under not",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition = make_not(productive(60));
            }),
       {true, false}},
      {"productive goal under two nots",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition =
                  make_and({window("09:00", "17:00"), make_not(make_not(productive(60)))});
            }),
       {false, true}},
      {"productive list without a goal",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition = window("09:00", "17:00");
            }),
       {}},
      {"goal by type only",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition = Condition{ConditionType::ProductiveTimeReached, LimitCondition{5}};
            }),
       {false, true}},
      {"blocks and counts productive",
       with(restricted_profile(),
            [](Profile& p) {
              p.rules.website_block_list_ids = {"L"};
              p.rules.productive_website_block_list_ids = {"L"};
              p.activation_condition = productive(60);
            }),
       {true, true}},
      {"another list",
       with(restricted_profile(), [](Profile& p) { p.rules.website_block_list_ids = {"L2"}; }),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_list_hold_at(std::vector<Profile>{c.profile}, "L", kT), c.expected) << c.name;
  }
}

TEST(BlockListHold, AdultContentSwitchHoldsTheBuiltInLists) {
  Profile p = restricted_profile();
  p.rules.block_adult_content = true;
  for (auto id : adult_content_list_ids()) {
    BlockListHold hold = block_list_hold_at(std::vector<Profile>{p}, id, kT);
    EXPECT_TRUE(hold.no_removals) << id;
    BlockList current{std::string(id), "Adult sites", BlockListKind::Websites, {"x.example", "y.example"}};
    BlockList emptied = current;
    emptied.entries.clear();
    EXPECT_EQ(hold.refuse_update(&current, emptied), Outcome::RemovalRefused) << id;
  }
  EXPECT_TRUE(block_list_hold_at(std::vector<Profile>{p}, "builtin-dns-gambling", kT).free());
  p.enabled = false;
  EXPECT_TRUE(block_list_hold_at(std::vector<Profile>{p}, "builtin-dns-nsfw", kT).free());
}

TEST(BlockListHold, UnionOverProfiles) {
  Profile blocker = restricted_profile();
  blocker.rules.website_block_list_ids = {"L"};
  Profile counter = restricted_profile();
  counter.id = "p2";
  counter.rules.productive_website_block_list_ids = {"L"};
  counter.activation_condition = productive(30);
  std::vector<const Profile*> both{&blocker, nullptr, &counter};
  EXPECT_EQ(block_list_hold_at(both, "L", kT), (BlockListHold{true, true}));
}

}  // namespace
}  // namespace vantrel_core::lock_policy
