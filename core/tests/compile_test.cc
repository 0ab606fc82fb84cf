#include "core/compile.h"

#include <gtest/gtest.h>

#include "core/api/outcome_digest.h"
#include "core/proto_form.h"

namespace vantrel_core::compile {
namespace {

using namespace vantrel_core::domain;

constexpr std::int64_t kMidnight = 1609632000;  // 2021-01-03T00:00:00Z, a Sunday

std::string bytes(const Profile& p) {
  return encode::profile(p).SerializeAsString();
}
std::string bytes(const BlockList& b) {
  return encode::block_list(b).SerializeAsString();
}

Profile profile(std::string id, Expr when = make_and({})) {
  Profile p;
  p.id = std::move(id);
  p.name = p.id;
  p.enabled = true;
  p.activation_condition = std::move(when);
  return p;
}

Expr window(const char* s, const char* e) {
  return Condition{ConditionType::InTimeWindow, TimeWindowCondition{s, e}};
}

World world_at(std::int64_t unix, std::vector<Profile> ps, std::vector<BlockList> lists = {}) {
  World w;
  for (const auto& p : ps) w.profiles.push_back(bytes(p));
  for (const auto& l : lists) w.block_lists.push_back(bytes(l));
  w.catalog = catalog::builtin_catalog();
  w.now_ms = unix * 1000;
  w.platform = TargetPlatform::Linux;
  return w;
}

TEST(Compile, NothingToDo) {
  const Changed c = update(world_at(kMidnight, {}));
  EXPECT_EQ(c, Changed{});
}

TEST(Compile, MixedProfilesPinEffectiveRulesAndWake) {
  // Work hours: a window profile with a website list and a service; active at 10:00.
  Profile work = profile("work", window("09:00", "17:00"));
  work.rules.blocked_websites = {"news.example", "  spaced.example"};
  work.rules.website_block_list_ids = {"social", "missing", "apps-list"};
  work.rules.blocked_services = {"slack"};
  work.rules.dns_remapping = {{"search.example", "safe.search.example"}};
  work.rules.blocked_websites_exceptions = {"docs.news.example"};
  // Evening: outside its window at 10:00, so inactive; offers its 20:00 start.
  Profile evening = profile("evening", window("20:00", "23:00"));
  evening.rules.internet_blocked = true;
  // Always on, later in input order: its remapping wins; adult content forces safe search.
  Profile always = profile("always");
  always.rules.dns_remapping = {{"search.example", "other.example"}};
  always.rules.block_adult_content = true;
  always.rules.app_block_list_ids = {"apps-list"};
  always.rules.blocked_apps = {"com.hnc.Discord"};  // the service's domains follow its app (so do steam's)
  // Disabled: never merged, but its pause does not matter.
  Profile off = profile("off");
  off.enabled = false;
  off.rules.blocked_websites = {"never.example"};

  const std::vector<BlockList> lists = {
      {"social", "Social", BlockListKind::Websites, {"a.social.example", "b.social.example"}},
      {"social", "Duplicate id", BlockListKind::Websites, {"dropped.example"}},
      {"apps-list", "Apps", BlockListKind::Apps, {"steam"}},
      {"builtin-website-nsfw", "Adult", BlockListKind::Websites, {"adult.example"}},
      {"builtin-dns-nsfw", "Adult DNS", BlockListKind::Dns, {"dns.adult.example"}},
  };
  World w = world_at(kMidnight + 10 * 3600, {work, evening, always, off}, lists);
  w.block_lists.push_back("\xff\xff garbage");
  const Changed c = update(std::move(w));

  EXPECT_EQ(c.active_profile_ids, (std::vector<std::string>{"work", "always"}));
  const CompiledEnforcement& e = c.enforcement;
  EXPECT_EQ(e.own_website_patterns, (std::vector<std::string>{"  spaced.example", "news.example"}));
  EXPECT_EQ(
      e.blocked_websites,
      (std::vector<std::string>{"  spaced.example", "a.social.example", "adult.example", "b.social.example",
                                "discord.com", "discord.gg", "discordapp.com", "discordapp.net",
                                "news.example", "slack.com", "steamcommunity.com", "steampowered.com"}));
  EXPECT_EQ(
      e.blocked_dns_domains,
      (std::vector<std::string>{"discord.com", "discord.gg", "discordapp.com", "discordapp.net",
                                "dns.adult.example", "slack.com", "steamcommunity.com", "steampowered.com"}));
  // Linux identifiers of the blocked service; the app's own service adds no further apps.
  EXPECT_EQ(e.blocked_apps, (std::vector<std::string>{"com.hnc.Discord", "slack", "steam"}));
  EXPECT_EQ(e.website_exceptions, (std::vector<std::string>{"docs.news.example"}));
  EXPECT_EQ(e.dns_remapping, (std::map<std::string, std::string>{{"search.example", "other.example"}}));
  EXPECT_FALSE(e.internet_blocked);
  EXPECT_TRUE(e.safe_search);
  EXPECT_TRUE(e.block_adult_content);
  // Adult content with no discussion-site settings gives the default filter object.
  EXPECT_EQ(
      e.reddit_distraction_json,
      R"({"blacklist":[],"blocks":{},"enabled":true,"mode":0,"nsfw":true,"nsfwImages":true,"whitelist":[]})");
  EXPECT_FALSE(e.youtube_suggestions_json);
  // The earliest edge: the work window's 17:00 end, before the evening's 20:00 start.
  EXPECT_EQ(c.next_wake_unix, kMidnight + 17 * 3600);
}

TEST(Compile, SessionsBreaksAndCaps) {
  const std::int64_t t = kMidnight;
  struct Case {
    const char* what;
    Profile p;
    std::int64_t now;
    bool active;
    std::optional<std::int64_t> wake;
  };
  Profile disabled_in_session = profile("s", make_or({}));
  disabled_in_session.enabled = false;
  disabled_in_session.session =
      Session{static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(t + 3600), false, Continuous{}};
  Profile paused = disabled_in_session;
  paused.disabled_until_unix = t + 600;
  Profile committed = profile("c", make_or({}));
  committed.session =
      Session{static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(t + 86400), true, Continuous{}};
  Profile uncommitted = committed;
  uncommitted.session->locked = false;
  Profile pomodoro = profile("p", make_or({}));
  pomodoro.session = Session{static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(t + 7200), false,
                             Pomodoro{1500, 300}};

  Case cases[] = {
      {"session activates a disabled profile", disabled_in_session, t + 60, true, t + 3600},
      {"a pause beats the session of a disabled profile", paused, t + 60, false, t + 600},
      {"committed session over after 12 hours", committed, t + 13 * 3600, false, std::nullopt},
      {"uncommitted session runs on", uncommitted, t + 13 * 3600, true, t + 86400},
      {"pomodoro rest is not forced on", pomodoro, t + 1600, false, t + 1800},
      {"pomodoro work", pomodoro, t + 100, true, t + 1500},
  };
  for (auto& c : cases) {
    const Changed out = update(world_at(c.now, {c.p}));
    EXPECT_EQ(!out.active_profile_ids.empty(), c.active) << c.what;
    EXPECT_EQ(out.next_wake_unix, c.wake) << c.what;
  }
}

TEST(Compile, GeofenceLeavesAndDeactivation) {
  Condition geo{ConditionType::Geofence,
                GeofenceCondition{"home", "", "", WhereUnsensable::DeactivateProfile}};
  Profile p = profile("g", geo);
  p.rules.blocked_websites = {"x.example"};
  World w = world_at(kMidnight, {p});
  w.leaf_values["g"][0] = activation::OpaqueLeaf{kMidnight * 1000, 90'000, activation::LeafState::True};
  Changed c = update(w);
  EXPECT_EQ(c.active_profile_ids, std::vector<std::string>{"g"});
  EXPECT_EQ(c.next_wake_unix, kMidnight + 91);  // first whole second after the value goes stale
  w.leaf_values["g"][0].valid_for_ms = UINT64_MAX;
  EXPECT_EQ(update(w).next_wake_unix, std::nullopt);
  // Where the geofence kind deactivates, the profile is off whatever the leaf says and offers nothing.
  w.deactivating_kinds = {9};
  c = update(w);
  EXPECT_TRUE(c.active_profile_ids.empty());
  EXPECT_EQ(c.next_wake_unix, std::nullopt);
  // Unsensable and unreadable kinds keep a keep-blocking profile on.
  Profile keep = profile("k", Condition{ConditionType::Geofence, GeofenceCondition{"home", "", "", {}}});
  World u = world_at(kMidnight, {keep});
  u.unsensable_kinds = {9};
  EXPECT_EQ(update(u).active_profile_ids, std::vector<std::string>{"k"});
}

TEST(Compile, DecodingSkipsAndCounts) {
  const std::vector<std::string> encoded = {
      bytes(BlockList{"a", "A", BlockListKind::Dns, {"1"}}),
      bytes(BlockList{"a", "A again", BlockListKind::Dns, {"2"}}),
      [] {
        vantrel_daemon_protobuf::BlockList m;
        m.set_id("k5");
        m.set_kind(static_cast<vantrel_daemon_protobuf::BlockListKind>(5));
        return m.SerializeAsString();
      }(),
      [] {
        vantrel_daemon_protobuf::BlockList m;
        m.set_id("k0");
        return m.SerializeAsString();
      }(),
      "\x0a\xff",
  };
  const DecodedLists d = decode_block_lists_counting(encoded);
  EXPECT_EQ(d.skipped, 3u);
  ASSERT_EQ(d.lists.size(), 1u);
  EXPECT_EQ(d.lists.at("a").entries, std::vector<std::string>{"1"});
}

TEST(Compile, CompileRulesMergesDisabledProfilesAndDigestIgnoresWake) {
  Profile off = profile("off");
  off.enabled = false;
  off.rules.blocked_websites = {"a.example"};
  const auto e = compile_rules({off}, {}, catalog::builtin_catalog(), TargetPlatform::Linux);
  EXPECT_EQ(e.blocked_websites, std::vector<std::string>{"a.example"});
  Changed a{1, e, {"off"}};
  Changed b{2, e, {"off"}};
  EXPECT_EQ(api::outcome_digest(a.active_profile_ids, a.enforcement),
            api::outcome_digest(b.active_profile_ids, b.enforcement));
}

}  // namespace
}  // namespace vantrel_core::compile
