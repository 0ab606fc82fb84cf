// The three-way merges: properties over random rows (an unchanged side takes the other side, the set
// rule never conflicts, the lock guard never lets through what the refinement judgement refuses),
// then the example cases as tables.
#include "sync/engine/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/locks/lock_policy.h"
#include "sync/engine/tests/engine_fixture.h"

namespace vantrel_sync::engine {
namespace {

namespace domain = vantrel_core::domain;
namespace lp = vantrel_core::lock_policy;
using testing::kNow;

std::set<std::string> names(const std::vector<std::string_view>& units) {
  return {units.begin(), units.end()};
}

// Random profiles over a few values per group, so that sides often agree and often differ.
class RandomRows {
 public:
  explicit RandomRows(std::uint32_t seed) : gen_(seed) {}

  bool coin(int percent = 50) { return std::uniform_int_distribution<int>(0, 99)(gen_) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(gen_)];
  }
  std::vector<std::string> subset(const std::vector<std::string>& pool) {
    std::vector<std::string> out;
    for (const auto& e : pool)
      if (coin(40)) out.push_back(e);
    std::shuffle(out.begin(), out.end(), gen_);
    return out;
  }

  std::optional<domain::LockType> lock() {
    switch (std::uniform_int_distribution<int>(0, 3)(gen_)) {
      case 0:
        return std::nullopt;
      case 1:
        return domain::LockType{domain::TimerLock{3600, kNow + 3600}};
      case 2:
        return domain::LockType{domain::TimerLock{7200, kNow + 7200}};
      default:
        return domain::LockType{domain::PasswordLock{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"}};
    }
  }

  Profile profile() {
    Profile p;
    p.id = "p";
    p.name = pick<std::string>({"Focus", "Work", "Evening"});
    p.enabled = coin();
    p.priority = pick<std::uint32_t>({0, 1, 5});
    p.rules.blocked_websites = subset({"a.example", "b.example", "c.example", "d.example"});
    p.rules.blocked_apps = subset({"com.example.chat", "com.example.game"});
    p.rules.internet_blocked = coin(20);
    p.rules.website_block_list_ids = subset({"l1", "l2"});
    p.rules.productive_website_block_list_ids = subset({"l3"});
    for (const auto& key : {"x.example", "y.example", "z.example"})
      if (coin(30)) p.rules.dns_remapping[key] = pick<std::string>({"127.0.0.1", "0.0.0.0"});
    p.sync_device_ids = subset({"d1", "d2"});
    p.lock = lock();
    if (coin(15)) p.disabled_until_unix = kNow + 600;
    return p;
  }

  // A copy of `p` with some groups changed.
  Profile edit(Profile p) {
    if (coin(30)) p.name += " (edited)";
    if (coin(30)) p.enabled = !p.enabled;
    if (coin(30)) p.rules.blocked_websites = subset({"a.example", "b.example", "e.example"});
    if (coin(30)) p.rules.internet_blocked = !p.rules.internet_blocked;
    if (coin(30)) p.rules.dns_remapping["w.example"] = "10.0.0.1";
    if (coin(20)) p.rules.website_block_list_ids = subset({"l1", "l2", "l4"});
    if (coin(20)) p.sync_device_ids = subset({"d1", "d2", "d3"});
    if (coin(20)) p.lock = lock();
    if (coin(15)) p.disabled_until_unix = coin() ? std::nullopt : std::optional<std::uint64_t>(kNow + 900);
    return p;
  }

 private:
  std::mt19937 gen_;
};

// The groups the generator can change, as the tally names them.
std::set<std::string> changed_groups(const Profile& a, const Profile& b) {
  std::set<std::string> out;
  if (!same_lock(a.lock, b.lock) || a.require_partner_approval != b.require_partner_approval ||
      a.accountability_partner_user_ids != b.accountability_partner_user_ids)
    out.insert("commitment (lock, require_partner_approval, accountability_partner_user_ids)");
  if (a.disabled_until_unix != b.disabled_until_unix || a.session != b.session)
    out.insert("override (disabled_until_unix, session)");
  if (a.name != b.name) out.insert("name");
  if (a.enabled != b.enabled) out.insert("enabled");
  if (a.priority != b.priority) out.insert("priority");
  if (a.rules.blocked_apps != b.rules.blocked_apps) out.insert("rules.blocked_apps");
  if (a.rules.blocked_websites != b.rules.blocked_websites) out.insert("rules.blocked_websites");
  if (a.rules.internet_blocked != b.rules.internet_blocked) out.insert("rules.internet_blocked");
  if (a.rules.dns_remapping != b.rules.dns_remapping) out.insert("rules.dns_remapping");
  if (a.rules.website_block_list_ids != b.rules.website_block_list_ids)
    out.insert("rules.website_block_list_ids");
  if (a.rules.productive_website_block_list_ids != b.rules.productive_website_block_list_ids)
    out.insert("rules.productive_website_block_list_ids");
  if (a.sync_device_ids != b.sync_device_ids) out.insert("sync_device_ids");
  return out;
}

TEST(MergeProperties, AnUnchangedSideTakesTheOtherSide) {
  RandomRows rows(7);
  for (int i = 0; i < 2000; ++i) {
    const Profile base = rows.profile();
    const Profile other = rows.edit(base);
    SCOPED_TRACE(i);

    // Nothing changed here: the pulled row stands, and nothing is kept or conflicted.
    const auto pulled = merge_profile(base, base, other, kNow);
    EXPECT_EQ(pulled.value, other);
    EXPECT_TRUE(pulled.tally.kept_local.empty());
    EXPECT_TRUE(pulled.tally.conflicts.empty());
    EXPECT_FALSE(pulled.refused);

    // Nothing changed there: this device's row stands and exactly its changed groups are kept.
    const auto kept = merge_profile(base, other, base, kNow);
    EXPECT_EQ(kept.value, other);
    EXPECT_EQ(names(kept.tally.kept_local), changed_groups(base, other));
    EXPECT_TRUE(kept.tally.conflicts.empty());
    EXPECT_FALSE(kept.refused);
  }
}

TEST(MergeProperties, TheSetRuleNeverRecordsAConflict) {
  RandomRows rows(11);
  const std::vector<std::string> pool{"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5000; ++i) {
    const auto base = rows.subset(pool), local = rows.subset(pool), remote = rows.subset(pool);
    Tally t;
    const auto merged = t.string_set("entries", base, local, remote);
    EXPECT_TRUE(t.conflicts.empty());
    // Every local addition survives and every local removal stays removed; each element once.
    const std::set<std::string> out(merged.begin(), merged.end());
    EXPECT_EQ(out.size(), merged.size());
    for (const auto& e : local) {
      if (std::find(base.begin(), base.end(), e) == base.end()) {
        EXPECT_TRUE(out.contains(e)) << e;
      }
    }
    if (base != local && local != remote && remote != base) {
      for (const auto& e : base) {
        if (std::find(local.begin(), local.end(), e) == local.end()) {
          EXPECT_FALSE(out.contains(e)) << e;
        }
      }
    }
  }
}

TEST(MergeProperties, TheLockGuardNeverYieldsWhatTheRefinementRefuses) {
  RandomRows rows(23);
  int guarded = 0;
  for (int i = 0; i < 5000; ++i) {
    Profile base = rows.profile();
    Profile remote = rows.edit(base);
    // Half the time the other device has just restricted the profile.
    if (rows.coin()) {
      remote.enabled = true;
      remote.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
      remote.disabled_until_unix.reset();
    }
    const Profile local = rows.edit(base);
    if (!newly_restricted(base, remote, kNow)) continue;
    ++guarded;
    SCOPED_TRACE(i);
    const auto m = merge_profile(base, local, remote, kNow);
    Profile as_remote_enabled = m.value;
    as_remote_enabled.enabled = remote.enabled;
    EXPECT_TRUE(lp::locked_profile_update_allowed_by_refinement(remote, m.value) ||
                lp::locked_profile_update_allowed_by_refinement(remote, as_remote_enabled));
    if (m.refused) {
      EXPECT_EQ(as_remote_enabled, remote);
    }
  }
  EXPECT_GT(guarded, 500);
}

// ---- The example cases.

TEST(ProfileMerge, ExampleCases) {
  struct Case {
    const char* what;
    std::function<void(Profile& base, Profile& local, Profile& remote)> make;
    std::function<void(const Merge<Profile>&)> check;
  };
  const std::vector<Case> cases = {
      {"both add a site: remote order, then the local addition",
       [](Profile& b, Profile& l, Profile& r) {
         b.rules.blocked_websites = {"a"};
         l.rules.blocked_websites = {"a", "b"};
         r.rules.blocked_websites = {"a", "c"};
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.rules.blocked_websites, (std::vector<std::string>{"a", "c", "b"}));
         EXPECT_EQ(names(m.tally.kept_local), std::set<std::string>{"rules.blocked_websites"});
       }},
      {"a local removal and a remote addition both hold",
       [](Profile& b, Profile& l, Profile& r) {
         b.rules.blocked_websites = {"a", "b"};
         l.rules.blocked_websites = {"b"};
         r.rules.blocked_websites = {"a", "b", "c"};
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.rules.blocked_websites, (std::vector<std::string>{"b", "c"}));
       }},
      {"both rename: the remote name, a conflict",
       [](Profile&, Profile& l, Profile& r) {
         l.name = "Mine";
         r.name = "Theirs";
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.name, "Theirs");
         EXPECT_EQ(names(m.tally.conflicts), std::set<std::string>{"name"});
         EXPECT_TRUE(m.tally.kept_local.empty());
       }},
      {"the same lock change on both sides: no tally entry",
       [](Profile&, Profile& l, Profile& r) {
         l.lock = r.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_TRUE(m.tally.kept_local.empty());
         EXPECT_TRUE(m.tally.conflicts.empty());
       }},
      {"only the local side changed the lock: kept",
       [](Profile&, Profile& l, Profile&) {
         l.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_TRUE(m.value.lock.has_value());
         EXPECT_EQ(names(m.tally.kept_local),
                   std::set<std::string>{
                       "commitment (lock, require_partner_approval, accountability_partner_user_ids)"});
       }},
      {"remappings of different names both survive",
       [](Profile& b, Profile& l, Profile& r) {
         b.rules.dns_remapping = {{"x", "1"}};
         l.rules.dns_remapping = {{"x", "1"}, {"y", "2"}};
         r.rules.dns_remapping = {{"x", "3"}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.rules.dns_remapping,
                   (std::unordered_map<std::string, std::string>{{"x", "3"}, {"y", "2"}}));
         EXPECT_EQ(names(m.tally.kept_local), std::set<std::string>{"rules.dns_remapping"});
         EXPECT_TRUE(m.tally.conflicts.empty());
       }},
      {"one name remapped differently on both sides: the remote value, a conflict",
       [](Profile& b, Profile& l, Profile& r) {
         b.rules.dns_remapping = {{"x", "1"}};
         l.rules.dns_remapping = {{"x", "2"}};
         r.rules.dns_remapping = {{"x", "3"}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.rules.dns_remapping.at("x"), "3");
         EXPECT_EQ(names(m.tally.conflicts), std::set<std::string>{"rules.dns_remapping"});
       }},
      {"a remapping removed remotely while changed locally stays removed, a conflict",
       [](Profile& b, Profile& l, Profile& r) {
         b.rules.dns_remapping = {{"x", "1"}, {"k", "0"}};
         l.rules.dns_remapping = {{"x", "2"}, {"k", "0"}};
         r.rules.dns_remapping = {{"k", "9"}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_FALSE(m.value.rules.dns_remapping.contains("x"));
         EXPECT_EQ(names(m.tally.conflicts), std::set<std::string>{"rules.dns_remapping"});
       }},
      {"device ids reordered locally: the local order (ordered equality)",
       [](Profile& b, Profile& l, Profile& r) {
         b.sync_device_ids = r.sync_device_ids = {"d1", "d2"};
         l.sync_device_ids = {"d2", "d1"};
       },
       [](const Merge<Profile>& m) {
         EXPECT_EQ(m.value.sync_device_ids, (std::vector<std::string>{"d2", "d1"}));
         EXPECT_EQ(names(m.tally.kept_local), std::set<std::string>{"sync_device_ids"});
       }},
      {"a locked profile disabled here while the other side started a session: only the disable stays",
       [](Profile& b, Profile& l, Profile& r) {
         b.enabled = true;
         b.lock = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
         l = b;
         l.enabled = false;
         l.rules.blocked_websites = {};  // a loosening besides
         b.rules.blocked_websites = {"a"};
         r = b;
         r.session = domain::Session{kNow - 60, kNow + 3600, false, {}};
       },
       [](const Merge<Profile>& m) {
         EXPECT_TRUE(m.refused);
         EXPECT_FALSE(m.value.enabled);
         EXPECT_EQ(names(m.tally.kept_local), std::set<std::string>{"enabled"});
         EXPECT_EQ(m.value.rules.blocked_websites, std::vector<std::string>{"a"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile base = testing::profile("p"), local = base, remote = base;
    c.make(base, local, remote);
    if (local.id.empty()) local.id = "p";
    c.check(merge_profile(base, local, remote, kNow));
  }
}

TEST(ProfileMerge, EqualEmergencyGenerationsJoinTheirSpentIds) {
  auto code = [](std::vector<std::string> spent) {
    domain::CodeLock lock;
    lock.emergency.count = 3;
    lock.emergency.restock_generation = 4;
    lock.emergency.spent_ids = std::move(spent);
    return domain::LockType{lock};
  };
  Profile base = testing::profile("p"), local = base, remote = base;
  base.lock = code({});
  local.lock = code({"x"});
  remote.lock = code({"y"});
  const auto m = merge_profile(base, local, remote, kNow);
  const auto& spent = std::get<domain::CodeLock>(*m.value.lock).emergency.spent_ids;
  EXPECT_EQ(std::set<std::string>(spent.begin(), spent.end()), (std::set<std::string>{"x", "y"}));
}

TEST(BlockListMerge, HoldCases) {
  const ListHold none{}, blocking{true, false}, productive{false, true}, frozen{true, true};
  struct Case {
    const char* what;
    std::vector<std::string> base, local, remote;
    ListHold hold;
    std::optional<std::vector<std::string>> merged;  // nothing: the pulled version is refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"not held: the set rule", {"a"}, {"a", "b"}, {"c"}, none, std::vector<std::string>{"c", "b"}, false},
      {"blocking hold keeps the entry the remote dropped",
       {"a"},
       {"a", "b"},
       {},
       blocking,
       std::vector<std::string>{"b", "a"},
       true},
      {"productive hold drops the remote's addition",
       {"a"},
       {"a"},
       {"a", "x"},
       productive,
       std::vector<std::string>{"a"},
       true},
      {"a frozen list changed remotely is refused", {"a"}, {"a"}, {"a", "x"}, frozen, std::nullopt, false},
      {"a frozen list the remote leaves alone",
       {"a"},
       {"a"},
       {"a"},
       frozen,
       std::vector<std::string>{"a"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = merge_held_block_list(testing::list("l", c.base), testing::list("l", c.local),
                                         testing::list("l", c.remote), c.hold);
    ASSERT_EQ(m.has_value(), c.merged.has_value());
    if (!m) continue;
    EXPECT_EQ(std::set<std::string>(m->merge.value.entries.begin(), m->merge.value.entries.end()),
              std::set<std::string>(c.merged->begin(), c.merged->end()));
    EXPECT_EQ(m->merge.refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(names(m->merge.tally.kept_local).contains("entries"), m->merge.value.entries != c.remote);
    }
  }
}

TEST(BlockListMerge, AHeldListsKindChangeIsRefused) {
  const auto held = testing::list("l", {"a"});
  const auto changed = testing::list("l", {"a"}, domain::BlockListKind::Dns);
  EXPECT_FALSE(merge_held_block_list(held, held, changed, ListHold{true, false}).has_value());
  EXPECT_TRUE(hold_refuses(ListHold{true, false}, &held, changed));
}

TEST(BlockListMerge, TheLinearHoldVerdictAgreesWithThePolicyCore) {
  std::mt19937 gen(5);
  const std::vector<std::string> pool{"a", "b", "c", "d"};
  auto subset = [&] {
    std::vector<std::string> out;
    for (const auto& e : pool)
      if (gen() % 2) out.push_back(e);
    return out;
  };
  for (int i = 0; i < 2000; ++i) {
    const ListHold hold{gen() % 2 == 0, gen() % 2 == 0};
    const auto current = testing::list("l", subset());
    const auto proposed = testing::list(
        "l", subset(), gen() % 8 ? domain::BlockListKind::Websites : domain::BlockListKind::Apps);
    EXPECT_EQ(hold_refuses(hold, &current, proposed),
              hold.refuse_update(&current, proposed) != ListHold::Outcome::Allowed);
  }
}

// Lists whose entries repeat take the merge's slower path; what it keeps must be what the same
// lists without their repeats give, each entry once.
TEST(BlockListMerge, RepeatedEntriesMergeAsTheirDistinctLists) {
  std::mt19937 gen(11);
  const std::vector<std::string> pool{"a", "b", "c", "d", "e"};
  auto entries = [&] {
    std::vector<std::string> out;
    const int n = static_cast<int>(gen() % 7);
    for (int i = 0; i < n; ++i) out.push_back(pool[gen() % pool.size()]);
    return out;
  };
  auto distinct = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& e : v)
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    return out;
  };
  auto as_set = [](const auto& v) { return std::set<std::string>(v.begin(), v.end()); };
  for (int i = 0; i < 3000; ++i) {
    const ListHold hold{gen() % 2 == 0, gen() % 2 == 0};
    const auto b = entries(), l = entries(), r = entries();
    SCOPED_TRACE(::testing::PrintToString(std::vector{b, l, r}) + " hold " +
                 std::to_string(hold.no_removals) + std::to_string(hold.no_additions));
    const auto repeated =
        merge_held_block_list(testing::list("l", b), testing::list("l", l), testing::list("l", r), hold);
    const auto plain = merge_held_block_list(testing::list("l", distinct(b)), testing::list("l", distinct(l)),
                                             testing::list("l", distinct(r)), hold);
    ASSERT_EQ(repeated.has_value(), plain.has_value());
    if (!repeated) continue;
    const auto& got = repeated->merge.value.entries;
    EXPECT_EQ(as_set(got), as_set(plain->merge.value.entries));
    if (repeated->hold_cut) {
      EXPECT_EQ(got.size(), as_set(got).size());
    }
  }
}

TEST(DeleteRefused, Cases) {
  const auto timer = domain::LockType{domain::TimerLock{3600, kNow + 3600}};
  const auto other = domain::LockType{domain::TimerLock{7200, kNow + 7200}};
  auto locked = [&](std::optional<domain::LockType> lock, bool enabled) {
    Profile p = testing::profile("p");
    p.lock = std::move(lock);
    p.enabled = enabled;
    return p;
  };
  auto committed = [&](Profile p, std::uint64_t until) {
    p.session = domain::Session{kNow - 60, until, true, {}};
    return p;
  };
  struct Case {
    const char* what;
    std::optional<Profile> base;
    Profile local;
    bool refused;
  };
  const Profile plain = testing::profile("p");
  const std::vector<Case> cases = {
      {"same lock as agreed, enabled then", locked(timer, true), locked(timer, true), false},
      {"the lock changed here since", locked(timer, true), locked(other, true), true},
      {"turned on here since", locked(timer, false), locked(timer, true), true},
      {"locked with no agreed version", std::nullopt, locked(timer, true), true},
      {"unlocked, a committed session begun since", plain, committed(plain, kNow + 600), true},
      {"unlocked, the committed session already over", plain, committed(plain, kNow - 1), false},
      {"unlocked, nothing changed", plain, plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(delete_refused(c.base ? &*c.base : nullptr, c.local, kNow), c.refused);
  }
}

}  // namespace
}  // namespace vantrel_sync::engine
