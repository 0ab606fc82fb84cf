#include "daemon/backend/enforcement_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "daemon/backend/tests/backend/backend_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using vantrel_core::domain::BlockListKind;
using vantrel_core::domain::Condition;
using vantrel_core::domain::ConditionType;
using vantrel_core::domain::HoldLock;
using vantrel_core::domain::LimitCondition;
using vantrel_core::domain::LockType;

HarnessOptions quiet() {
  HarnessOptions o;
  o.background_tasks = false;
  return o;
}

TEST(EnforcementPlanApply, EmptyPlanIsStillAppliedInFull) {
  BackendHarness h(quiet());
  h.backend().recompile();
  EXPECT_EQ(h.calls(), (std::vector<std::string>{
                           "SetLockHeld(false)",
                           "ClearBlocks",
                           "PrepareGoogleSearchSafeActive(false)",
                           "ReplaceUrlBlocks(, , )",
                           "UnblockInternet",
                           "SetMergedYoutubeSuggestions(none)",
                           "SetMergedRedditDistraction(none)",
                           "SetMergedInstagramDistraction(none)",
                           "SetMergedYoutubeChannels(none)",
                       }));
  EXPECT_FALSE(h.backend().enforcement_lock_held());
}

TEST(EnforcementPlanApply, FullPlanInTheExecutorsOrder) {
  BackendHarness h(quiet());
  Profile p = make_profile("full");
  p.lock = vantrel_core::domain::PasswordLock{"pw"};
  p.rules.blocked_websites = {"video.example", "news.example"};
  p.rules.blocked_websites_exceptions = {"docs.video.example"};
  p.rules.blocked_apps = {"game", "chat"};
  p.rules.dns_remapping = {{"z.example", "safe.z.example"}, {"a.example", "safe.a.example"}};
  p.rules.dns_blocked_domains = {"ads.example", "(broken"};
  p.rules.internet_blocked = true;
  p.rules.locked_files = {"/etc/hosts"};
  p.rules.search_engine_url_safe = true;
  p.youtube_suggestions_settings_json = R"({"hide_home":true})";
  ASSERT_TRUE(h.backend().register_profile(p));
  h.clear_calls();
  h.backend().recompile();
  const auto calls = h.calls();
  const std::vector<std::string> expected_prefix = {
      "SetLockHeld(true)",
      "ClearBlocks",
      "PrepareGoogleSearchSafeActive(true)",
      "ReplaceUrlBlocks(news.example|video.example, news.example|video.example, docs.video.example)",
      "BlockApp(chat|game)",
      "MapDns(a.example -> safe.a.example)",
      "MapDns(z.example -> safe.z.example)",
      "BlockDns(ads.example)",
      "BlockInternet",
      "LockFile(\"/etc/hosts\")",
  };
  ASSERT_GE(calls.size(), expected_prefix.size() + 4);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected_prefix.size()), expected_prefix);
  EXPECT_EQ(calls[expected_prefix.size()].rfind("SetMergedYoutubeSuggestions({", 0), 0u)
      << calls[expected_prefix.size()];
  EXPECT_TRUE(h.backend().enforcement_lock_held());
}

// The locked profiles' names travel as the policy's first compound (the root helper keeps it across
// its own restart and is told it alone first when it restarts); the others follow without them.
TEST(EnforcementPlanApply, TheLockedProfilesDnsNamesLeadThePolicy) {
  BackendHarness h(quiet());
  Profile open = make_profile("open");
  open.rules.dns_blocked_domains = {"open.example", "shared.example"};
  ASSERT_TRUE(h.backend().register_profile(open));
  auto dns_calls = [&] {
    std::vector<std::string> out;
    for (const auto& c : h.calls())
      if (c.rfind("BlockDns", 0) == 0) out.push_back(c);
    return out;
  };
  EXPECT_EQ(dns_calls(), (std::vector<std::string>{"BlockDns(open.example|shared.example)"}));

  Profile locked = make_profile("locked");
  locked.lock = vantrel_core::domain::PasswordLock{"pw"};
  locked.rules.dns_blocked_domains = {"shared.example", "locked.example", "(broken"};
  h.clear_calls();
  ASSERT_TRUE(h.backend().register_profile(locked));
  EXPECT_EQ(dns_calls(),
            (std::vector<std::string>{"BlockDns(locked.example|shared.example)", "BlockDns(open.example)"}));
}

TEST(EnforcementPlanApply, DnsRemapsAloneAndAllUnparsableEntries) {
  BackendHarness h(quiet());
  Profile remap = make_profile("remap");
  remap.rules.dns_remapping = {{"a.example", "b.example"}};
  ASSERT_TRUE(h.backend().register_profile(remap));
  auto has = [&](const std::string& call) {
    const auto calls = h.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has("MapDns(a.example -> b.example)"));
  for (const auto& c : h.calls()) EXPECT_NE(c.rfind("BlockDns", 0), 0u) << c;

  Profile broken = make_profile("broken");
  broken.rules.dns_blocked_domains = {"(broken"};
  h.clear_calls();
  ASSERT_TRUE(h.backend().register_profile(broken));
  EXPECT_TRUE(has("BlockDns()"));
}

// Switches from several threads at once may share compilations, but each caller is answered only once
// a compilation that saw its own switch has been applied. Another caller's compilation may be
// replaying its plan by then, so the blocks are read as the last whole plan left them.
TEST(EnforcementPlanApply, OverlappingCompilationsCoverEveryCallersChange) {
  BackendHarness h(quiet());
  constexpr int kThreads = 6;
  constexpr int kRounds = 60;
  for (int t = 0; t < kThreads; ++t) {
    Profile p = make_profile("p" + std::to_string(t), false);
    p.rules.blocked_websites = {"site" + std::to_string(t) + ".example"};
    ASSERT_TRUE(h.backend().register_profile(p));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string id = "p" + std::to_string(t), site = "site" + std::to_string(t) + ".example";
      for (int round = 0; round < kRounds; ++round) {
        const bool on = round % 2 == 0;
        if (!h.backend().set_profile_enabled(id, on)) {
          ++wrong;
          continue;
        }
        const auto blocks = h.applied_url_blocks();
        if ((std::find(blocks.begin(), blocks.end(), site) != blocks.end()) != on) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EnforcementPlanLockHeld, WhichLocksAreInForce) {
  struct Case {
    const char* name;
    std::optional<LockType> lock;
    bool held;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"none", vantrel_core::domain::NoneLock{}, false},
      {"timer", vantrel_core::domain::TimerLock{60, 1}, true},
      {"time range", vantrel_core::domain::TimeRangeLock{"09:00", "17:00"}, true},
      {"password", vantrel_core::domain::PasswordLock{"x"}, true},
      {"random text", vantrel_core::domain::RandomTextLock{8, ""}, true},
      {"code", vantrel_core::domain::CodeLock{}, true},
      {"unrecognised", vantrel_core::domain::UnrecognisedLock{}, true},
      {"hold with a hold", HoldLock{5, 0, 0, {}}, true},
      {"free hold", HoldLock{0, 0, 0, {}}, false},
      {"turn-off hold at 180", HoldLock{0, 30, 180, {}}, true},
      {"turn-off hold at 181", HoldLock{0, 30, 181, {}}, false},
      {"turn-off hold without relock", HoldLock{0, 0, 100, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_in_force(c.lock), c.held) << c.name;
}

TEST(EnforcementPlanLockHeld, OnlyActiveProfilesHoldTheLock) {
  BackendHarness h(quiet());
  Profile idle = make_profile("idle", /*enabled=*/false);
  idle.lock = vantrel_core::domain::TimerLock{3600, std::nullopt};
  ASSERT_TRUE(h.backend().register_profile(idle));
  EXPECT_FALSE(h.backend().enforcement_lock_held());
  Profile on = make_profile("on");
  on.lock = vantrel_core::domain::TimerLock{3600, std::nullopt};
  ASSERT_TRUE(h.backend().register_profile(on));
  EXPECT_TRUE(h.backend().enforcement_lock_held());
  EXPECT_EQ(h.calls().size() > 0, true);
}

// A committed session binds like a lock, so the helper and the shutdown keep its blocks; an
// uncommitted one does not, and a committed one stops binding 12 hours after its start.
TEST(EnforcementPlanLockHeld, ACommittedSessionHoldsTheLockUntilItsCap) {
  struct Case {
    const char* name;
    bool committed;
    std::uint64_t started_ago;
    bool held;
  };
  const Case cases[] = {
      {"committed, just started", true, 100, true},
      {"not committed", false, 100, false},
      {"committed, one second before the 12-hour cap", true, 43199, true},
      {"committed, at the 12-hour cap", true, 43200, false},
  };
  for (const auto& c : cases) {
    BackendHarness h(quiet());
    const std::uint64_t now = h.now_ms() / 1000;
    Profile p = make_profile("session", /*enabled=*/false);
    p.session = vantrel_core::domain::Session{now - c.started_ago, now + 86400, c.committed, {}};
    ASSERT_TRUE(h.backend().register_profile(p)) << c.name;
    EXPECT_EQ(h.backend().enforcement_lock_held(), c.held) << c.name;
  }
}

TEST(EnforcementPlanLists, AdultContentBringsTheSixBuiltInListsAndNothingUnreferenced) {
  HarnessOptions o = quiet();
  for (const char* id : kAdultContentListIds) {
    const bool dns = std::string_view(id).find("-dns-") != std::string_view::npos;
    o.block_lists[id] =
        make_list(id, dns ? BlockListKind::Dns : BlockListKind::Websites,
                  {std::string(dns ? "dns-" : "web-") + std::string(id).substr(8) + ".example"});
  }
  o.block_lists["unused"] = make_list("unused", BlockListKind::Websites, {"unused.example"});
  BackendHarness h(o);
  Profile p = make_profile("adult");
  p.rules.block_adult_content = true;
  ASSERT_TRUE(h.backend().register_profile(p));
  auto& executor = h.backend().enforcement_plan();
  EXPECT_EQ(executor.list_encodings(), 6u);

  // The built-in lists reached the core: their hosts are blocked.
  bool nsfw_blocked = false, unused_blocked = false;
  for (const auto& c : h.calls()) {
    nsfw_blocked |= c.find("web-website-nsfw.example") != std::string::npos;
    unused_blocked |= c.find("unused.example") != std::string::npos;
  }
  EXPECT_TRUE(nsfw_blocked);
  EXPECT_FALSE(unused_blocked);

  // An unchanged list is not encoded again; a changed one is, once.
  h.backend().recompile();
  EXPECT_EQ(executor.list_encodings(), 6u);
  {
    std::unique_lock lock(h.backend().block_lists()->mutex);
    h.backend().block_lists()->put(
        make_list("builtin-website-nsfw", BlockListKind::Websites, {"other.example"}));
  }
  h.clear_calls();
  h.backend().recompile();
  EXPECT_EQ(executor.list_encodings(), 7u);
  bool other = false;
  for (const auto& c : h.calls()) other |= c.find("other.example") != std::string::npos;
  EXPECT_TRUE(other);
}

TEST(ReferencedBlockLists, UnionOfTheFiveFieldsPlusAdultContent) {
  Profile a = make_profile("a");
  a.rules.website_block_list_ids = {"w"};
  a.rules.app_block_list_ids = {"a"};
  a.rules.dns_block_list_ids = {"d", "w"};
  Profile b = make_profile("b");
  b.rules.productive_website_block_list_ids = {"p"};
  b.rules.service_block_list_ids = {"s"};
  b.rules.block_adult_content = true;
  auto ids = referenced_block_list_ids({a, b});
  EXPECT_EQ(ids.size(), 5u + 6u);
  EXPECT_TRUE(ids.contains("builtin-dns-doh-vpn-proxy-bypass"));
  EXPECT_EQ(referenced_block_list_ids({a}), (std::set<std::string>{"a", "d", "w"}));
}

Expr limit(std::uint32_t minutes) {
  return Condition{ConditionType::LimitReached, LimitCondition{minutes}};
}

DesktopStatisticsSnapshot game_day(std::uint32_t day, std::uint64_t game_seconds, bool in_front,
                                   std::uint64_t now_ms) {
  DesktopStatisticsSnapshot s;
  s.day_key = day;
  s.exe_path_seconds["/usr/games/game"] = game_seconds;
  s.exe_process_names["/usr/games/game"] = "game";
  if (in_front) {
    s.current_focus = WindowSnapshot{.process_name = "game", .exe_path = "/usr/games/game"};
    s.current_bucket_key = "game";
    s.current_since_unix_ms = now_ms;
  }
  return s;
}

NextWake next_wake(BackendHarness& h) {
  return h.backend().enforcement_plan().subscribe_next_wake().borrow();
}

// A profile that is off, with a session of an hour from `now_s`.
Profile sessioned_with(std::uint64_t now_s) {
  Profile p = make_profile("session", false, window("03:00", "03:01"));
  p.rules.internet_blocked = true;
  p.session = vantrel_core::domain::Session{now_s - 60, now_s + 3600, false, {}};
  return p;
}

TEST(UsageAccounting, WakeCandidateWhileACountedAppIsInFront) {
  BackendHarness h(quiet());
  const std::int64_t now_s = static_cast<std::int64_t>(h.now_ms() / 1000);
  h.desktop().publish(game_day(1, 25 * 60, /*in_front=*/true, h.now_ms()));
  Profile p = make_profile("limit", true, vantrel_core::domain::make_not(limit(30)));
  p.rules.blocked_apps = {"game"};
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(next_wake(h), now_s + 300);
  EXPECT_EQ(h.backend().enforcement_plan().usage_snapshot().at("limit").limited_seconds, 25u * 60);

  // In the background the app gives no candidate.
  h.desktop().publish(game_day(1, 25 * 60, /*in_front=*/false, h.now_ms()));
  h.backend().recompile();
  EXPECT_NE(next_wake(h), std::optional<std::int64_t>(now_s + 300));
}

TEST(UsageAccounting, SmallestThresholdAboveTheCountAndZeroLimitsIgnored) {
  BackendHarness h(quiet());
  const std::int64_t now_s = static_cast<std::int64_t>(h.now_ms() / 1000);
  h.desktop().publish(game_day(1, 40 * 60, true, h.now_ms()));
  Profile p = make_profile("two", true, vantrel_core::domain::make_or({limit(30), limit(60), limit(0)}));
  p.rules.blocked_apps = {"game"};
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(next_wake(h), now_s - 40 * 60 + 60 * 60);
  EXPECT_EQ(thresholds_minutes(p.activation_condition, false), (std::vector<std::uint32_t>{30, 60}));
}

TEST(UsageAccounting, DisabledProfileCountsButGivesNoCandidate) {
  BackendHarness h(quiet());
  const std::int64_t now_s = static_cast<std::int64_t>(h.now_ms() / 1000);
  h.desktop().publish(game_day(1, 25 * 60, true, h.now_ms()));
  Profile p = make_profile("off", /*enabled=*/false, limit(30));
  p.rules.blocked_apps = {"game"};
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(h.backend().enforcement_plan().usage_snapshot().at("off").limited_seconds, 25u * 60);
  const NextWake wake = next_wake(h);
  EXPECT_TRUE(!wake || *wake != now_s + 300);
}

TEST(UsageAccounting, HighWaterMarksHoldWithinADayAndResetOnTheNext) {
  BackendHarness h(quiet());
  h.desktop().publish(game_day(7, 1500, false, h.now_ms()));
  Profile p = make_profile("hw", true, limit(30));
  p.rules.blocked_apps = {"game"};
  ASSERT_TRUE(h.backend().register_profile(p));
  auto usage = [&] { return h.backend().enforcement_plan().usage_snapshot().at("hw").limited_seconds; };
  EXPECT_EQ(usage(), 1500u);
  h.desktop().publish(game_day(7, 600, false, h.now_ms()));  // a recount that reports less
  h.backend().recompile();
  EXPECT_EQ(usage(), 1500u);
  h.desktop().publish(game_day(8, 600, false, h.now_ms()));  // after midnight
  h.backend().recompile();
  EXPECT_EQ(usage(), 600u);
}

TEST(UsageAccounting, RunningFocusSegmentAddsItsLiveSeconds) {
  BackendHarness h(quiet());
  auto day = game_day(1, 60, true, h.now_ms() - 90'000);  // in front for the last 90 s
  h.desktop().publish(day);
  Profile p = make_profile("live", true, limit(30));
  p.rules.blocked_apps = {"game"};
  ASSERT_TRUE(h.backend().register_profile(p));
  EXPECT_EQ(h.backend().enforcement_plan().usage_snapshot().at("live").limited_seconds, 150u);
}

TEST(EnforcementPlanPublish, ActivityLogSeesEveryProfilesState) {
  BackendHarness h(quiet());
  auto log = profile_activity::ProfileActivityLog::create();
  h.backend().set_activity_log(log);
  Profile off = make_profile("off", false);
  Profile on = make_profile("on");
  on.rules.blocked_websites = {"x.example"};
  Profile armed = make_profile("armed", true, window("20:00", "21:00"));
  ASSERT_TRUE(h.backend().register_profile(off));
  ASSERT_TRUE(h.backend().register_profile(armed));
  ASSERT_TRUE(h.backend().register_profile(on));
  // Only the enabled, active profile is blocking; the off and the armed one are not.
  EXPECT_EQ(log->blocking_profile_ids(), (std::vector<std::string>{"on"}));
  EXPECT_TRUE(h.backend().enforcement_plan().compilations() > 0);
}

// What one compilation decided, as the executor, the wake watch, the activity log and the usage marks
// show it: the plan applied last, the next wake, the blocking profiles and the usage counted.
struct Outcome {
  std::vector<std::string> plan;
  NextWake wake;
  std::vector<std::string> blocking;
  std::map<std::string, ProfileUsage> usage;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "plan:";
  for (const auto& c : o.plan) *out << " " << c << ";";
  *out << " wake: " << (o.wake ? std::to_string(*o.wake) : "none") << "; blocking:";
  for (const auto& id : o.blocking) *out << " " << id;
  *out << "; usage:";
  for (const auto& [id, u] : o.usage)
    *out << " " << id << "=" << u.limited_seconds << "/" << u.productive_seconds;
}

// The plan applied last: from the last compilation's first call on.
Outcome outcome_of(BackendHarness& h, const SharedActivityLog& log) {
  Outcome o;
  const auto calls = h.calls();
  auto last = std::find(calls.rbegin(), calls.rend(), "SetLockHeld(true)");
  last = std::min(last, std::find(calls.rbegin(), calls.rend(), "SetLockHeld(false)"));
  if (last != calls.rend()) o.plan.assign(std::prev(last.base()), calls.end());
  o.wake = next_wake(h);
  o.blocking = log->blocking_profile_ids();
  o.usage = h.backend().enforcement_plan().usage_snapshot();
  return o;
}

TEST(KeptRows, CompilingFromKeptRowsDecidesAsCompilingEveryRowAfresh) {
  using Step = std::function<void(BackendHarness&)>;
  auto put = [](Profile p) {
    return [p](BackendHarness& h) { ASSERT_TRUE(h.backend().register_profile(p)); };
  };
  auto enable = [](std::string id, bool on) {
    // A switch-off a lock refuses is a step too: nothing changes.
    return [id, on](BackendHarness& h) { (void)h.backend().set_profile_enabled(id, on); };
  };
  Profile sites = make_profile("sites");
  sites.rules.blocked_websites = {"video.example"};
  sites.rules.blocked_apps = {"game"};
  Profile sites_more = sites;
  sites_more.rules.blocked_websites = {"video.example", "news.example"};
  sites_more.lock = vantrel_core::domain::PasswordLock{"pw"};
  Profile later = make_profile("later", false, window("03:00", "03:01"));
  later.rules.dns_blocked_domains = {"ads.example"};
  Profile listed = make_profile("listed");
  listed.rules.website_block_list_ids = {"L"};
  Profile counted = make_profile("counted", true, limit(30));
  counted.rules.blocked_apps = {"game"};
  Profile counted_off = make_profile("counted", false, limit(30));
  counted_off.rules.blocked_apps = {"game"};
  Profile sessioned = make_profile("session", false, window("03:00", "03:01"));
  sessioned.rules.internet_blocked = true;
  Profile adult = make_profile("adult");
  adult.rules.block_adult_content = true;

  const std::vector<std::pair<const char*, std::vector<Step>>> sequences = {
      {"create, edit in place, switch, remove",
       {put(sites), put(later), put(sites_more), enable("later", true), enable("sites", false),
        [](BackendHarness& h) { h.backend().remove_profile("later"); }, put(sites), enable("sites", true)}},
      {"a list edited under a profile that names it",
       {[](BackendHarness& h) {
          h.backend().edit_block_list(make_list("L", BlockListKind::Websites, {"one.example"}));
        },
        put(listed),
        [](BackendHarness& h) {
          h.backend().edit_block_list(
              make_list("L", BlockListKind::Websites, {"two.example", "three.example"}));
        },
        [](BackendHarness& h) { (void)h.backend().delete_block_list("L"); }, put(adult)}},
      {"usage counted while the rows stay and when they change",
       {put(counted),
        [](BackendHarness& h) {
          h.desktop().publish(game_day(1, 20 * 60, true, h.now_ms()));
          h.backend().recompile();
        },
        [](BackendHarness& h) {
          h.desktop().publish(game_day(1, 31 * 60, false, h.now_ms()));
          h.backend().recompile();
        },
        put(counted_off), put(sites), put(counted)}},
      {"a session on a profile that is off, then its end",
       {put(sessioned),
        [](BackendHarness& h) {
          Profile p = sessioned_with(h.now_ms() / 1000);
          ASSERT_TRUE(h.backend().register_profile(p));
        },
        [](BackendHarness& h) { (void)h.backend().end_profile_session("session"); }, put(sites),
        [](BackendHarness& h) { h.backend().remove_profile("sites"); }}},
  };
  for (const auto& [name, steps] : sequences) {
    SCOPED_TRACE(name);
    BackendHarness kept(quiet()), afresh(quiet());
    auto kept_log = profile_activity::ProfileActivityLog::create();
    auto afresh_log = profile_activity::ProfileActivityLog::create();
    kept.backend().set_activity_log(kept_log);
    afresh.backend().set_activity_log(afresh_log);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      steps[i](kept);
      steps[i](afresh);
      afresh.backend().enforcement_plan().forget_kept_rows();
      afresh.clear_calls();
      afresh.backend().recompile();
      EXPECT_EQ(outcome_of(kept, kept_log), outcome_of(afresh, afresh_log));
    }
  }
}

TEST(KeptRows, ACompilationPreparesOnlyTheRowsThatChanged) {
  BackendHarness h(quiet());
  auto& executor = h.backend().enforcement_plan();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(h.backend().register_profile(make_profile(id)));
  const std::uint64_t after_creates = executor.rows_prepared();
  EXPECT_EQ(after_creates, 3u);
  h.backend().recompile();
  EXPECT_EQ(executor.rows_prepared(), after_creates);
  ASSERT_TRUE(h.backend().set_profile_enabled("b", false));
  EXPECT_EQ(executor.rows_prepared(), after_creates + 1);
  h.backend().remove_profile("c");
  h.backend().recompile();
  EXPECT_EQ(executor.rows_prepared(), after_creates + 1);
  executor.forget_kept_rows();
  h.backend().recompile();
  EXPECT_EQ(executor.rows_prepared(), after_creates + 3);
}

TEST(EnforcementPlanTeardown, ClearsEnforcementAndKeepsTheLastLockFlag) {
  BackendHarness h(quiet());
  Profile p = make_profile("locked");
  p.lock = vantrel_core::domain::PasswordLock{"pw"};
  ASSERT_TRUE(h.backend().register_profile(p));
  h.clear_calls();
  h.backend().teardown_enforcement();
  // The test executor's teardown records its own clear and unblock after its entry.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{
                           "TeardownEnforcement", "ClearBlocks", "UnblockInternet",
                           "SetMergedYoutubeSuggestions(none)", "SetMergedRedditDistraction(none)",
                           "SetMergedInstagramDistraction(none)", "SetMergedYoutubeChannels(none)"}));
  EXPECT_TRUE(h.backend().enforcement_lock_held());
}

TEST(ParseMergedJson, InvalidTextClearsTheSetting) {
  EXPECT_FALSE(parse_merged_json(std::nullopt));
  EXPECT_FALSE(parse_merged_json(std::string("{not json")));
  EXPECT_EQ(parse_merged_json(std::string(R"({"a":1})"))->at("a"), 1);
}

TEST(BlockAttribution, RunningProfilesOnlyAndExactAppPatterns) {
  BackendHarness h(quiet());
  Profile running = make_profile("a");
  running.name = "Focus";
  running.rules.blocked_websites = {"news.example"};
  running.rules.blocked_apps = {"chat"};
  Profile twin = make_profile("b");
  twin.name = "Focus";
  twin.rules.blocked_websites = {"news.example"};
  Profile idle = make_profile("c", true, window("20:00", "21:00"));
  idle.rules.blocked_websites = {"news.example"};
  idle.rules.blocked_apps = {"chat", "mail"};
  for (const auto& p : {running, twin, idle}) ASSERT_TRUE(h.backend().register_profile(p));
  const auto& profiles = *h.backend().profiles();
  const auto& lists = *h.backend().block_lists();
  EXPECT_EQ(attribute_host(profiles, lists, "news.example"), (std::vector<std::string>{"Focus"}));
  EXPECT_TRUE(attribute_host(profiles, lists, "other.example").empty());
  EXPECT_TRUE(attribute_host(profiles, lists, "").empty());
  EXPECT_EQ(profiles_blocking_app(profiles, lists, "chat"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(profiles_blocking_app(profiles, lists, "mail"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(profiles_blocking_app(profiles, lists, "Chat").empty());
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
