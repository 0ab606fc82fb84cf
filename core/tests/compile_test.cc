#include "core/compile.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/api/outcome_digest.h"
#include "core/proto_form.h"
#include "shared/types/telemetry/dispatch.h"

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

// Lists retained by the caller, with what is derived from them, give the outcome of decoding and
// deriving afresh, on every platform (a derivation made for another platform is not used).
TEST(Compile, RetainedListsAndDerivationsAnswerAsDecoding) {
  const std::vector<BlockList> lists = {
      {"builtin-website-nsfw",
       "nsfw",
       BlockListKind::Websites,
       {"b.adult.example", "a.adult.example", "x.example"}},
      {"builtin-dns-nsfw", "nsfw dns", BlockListKind::Dns, {"dns.adult.example", "x.example"}},
      {"builtin-website-nosafesearch", "nss", BlockListKind::Websites, {"search.example"}},
      {"mine", "mine", BlockListKind::Websites, {"z.example", "a.adult.example"}},
  };
  Profile adult = profile("adult");
  adult.rules.block_adult_content = true;
  adult.rules.blocked_websites = {"x.example", "c.example"};
  adult.rules.dns_blocked_domains = {"dns.adult.example", "m.example"};
  Profile mine = profile("mine");
  mine.rules.website_block_list_ids = {"mine"};
  for (TargetPlatform platform : {TargetPlatform::Linux, TargetPlatform::Android}) {
    World decoded = world_at(kMidnight, {adult, mine}, lists);
    decoded.platform = platform;
    World retained = decoded;
    auto map = std::make_shared<BlockListMap>(decode_block_lists_counting(decoded.block_lists).lists);
    retained.retained_lists = map;
    retained.retained_derivations = derive_from_lists(*map, platform);
    World wrong_platform = retained;
    wrong_platform.retained_derivations = derive_from_lists(*map, TargetPlatform::Ios);
    const Changed expected = update(decoded);
    EXPECT_EQ(update(retained), expected);
    EXPECT_EQ(update(wrong_platform), expected);
    EXPECT_FALSE(expected.enforcement.blocked_websites.empty());
  }
}

// Profiles retained decoded by the caller decide as their encoded forms do; a null one stands for one
// that did not decode.
TEST(Compile, RetainedProfilesAnswerAsDecoding) {
  Profile work = profile("work", window("09:00", "17:00"));
  work.rules.blocked_websites = {"news.example"};
  Profile evening = profile("evening", window("20:00", "23:00"));
  evening.rules.internet_blocked = true;
  Profile always = profile("always");
  always.rules.blocked_apps = {"game"};
  always.session =
      Session{static_cast<std::uint64_t>(kMidnight), static_cast<std::uint64_t>(kMidnight) + 7200};
  World decoded = world_at(kMidnight + 10 * 3600, {work, evening, always});
  decoded.profiles.insert(decoded.profiles.begin() + 1, "\x0a\xff");
  World retained = decoded;
  retained.profiles.clear();
  retained.retained_profiles.emplace();
  for (const Profile& p : {work, evening, always})
    retained.retained_profiles->push_back(std::make_shared<Profile>(p));
  retained.retained_profiles->insert(retained.retained_profiles->begin() + 1, nullptr);
  const Changed expected = update(decoded);
  EXPECT_EQ(update(retained), expected);
  EXPECT_EQ(expected.active_profile_ids, (std::vector<std::string>{"work", "always"}));
}

// Records the fields of every closed span of the compile target.
class SpanRecorder final : public vantrel_types::logging::Sink {
 public:
  struct Closed {
    std::string name;
    std::map<std::string, vantrel_types::logging::FieldValue> fields;
  };
  explicit SpanRecorder(std::vector<Closed>& out) : out_(out) {}
  bool enabled(vantrel_types::logging::Level, std::string_view target, bool,
               std::string_view) const override {
    return target == "vantrel_core::compile";
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    Closed c{span.name, {}};
    std::lock_guard lock(span.mu);
    for (const auto& f : span.fields) c.fields[f.key] = f.value;
    out_.push_back(std::move(c));
  }

 private:
  std::vector<Closed>& out_;
};

// The five decision spans of one compile run, in order, with their fields.
class DecisionSpans : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
    sinks.push_back(std::make_unique<SpanRecorder>(closed_));
    vantrel_types::logging::replace_dispatcher_for_test(
        std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  }
  void TearDown() override { vantrel_types::logging::replace_dispatcher_for_test(nullptr); }

  const SpanRecorder::Closed& span(const std::string& name) {
    for (const auto& c : closed_)
      if (c.name == name) return c;
    ADD_FAILURE() << "no span " << name;
    static const SpanRecorder::Closed kNone;
    return kNone;
  }
  static std::int64_t number(const SpanRecorder::Closed& c, const std::string& key) {
    auto it = c.fields.find(key);
    if (it == c.fields.end()) return -1;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second)) return static_cast<std::int64_t>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
    return -2;
  }
  static std::string text(const SpanRecorder::Closed& c, const std::string& key) {
    auto it = c.fields.find(key);
    if (it == c.fields.end()) return "<absent>";
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : "<not text>";
  }

  std::vector<SpanRecorder::Closed> closed_;
};

TEST_F(DecisionSpans, NoProfilesNeedNoLists) {
  update(world_at(kMidnight, {}));
  std::vector<std::string> names;
  for (const auto& c : closed_) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"core.decide.decode", "core.decide.activation", "core.decide.lists",
                                      "core.decide.merge", "core.decide.next_wake"}));
  EXPECT_EQ(number(span("core.decide.decode"), "profiles"), 0);
  EXPECT_EQ(number(span("core.decide.decode"), "skipped"), 0);
  EXPECT_EQ(text(span("core.decide.decode"), "otel.status_code"), "<absent>");
  EXPECT_EQ(number(span("core.decide.activation"), "candidates"), 0);
  EXPECT_EQ(number(span("core.decide.activation"), "active"), 0);
  EXPECT_EQ(text(span("core.decide.lists"), "source"), "unneeded");
  EXPECT_EQ(number(span("core.decide.lists"), "lists"), 0);
  EXPECT_EQ(number(span("core.decide.lists"), "skipped"), -1);
  EXPECT_EQ(number(span("core.decide.merge"), "profiles"), 0);
  EXPECT_EQ(number(span("core.decide.next_wake"), "candidates"), 0);
  EXPECT_EQ(number(span("core.decide.next_wake"), "in_secs"), -1);
}

TEST_F(DecisionSpans, CountsSkipsAndWake) {
  Profile work = profile("work", window("09:00", "17:00"));
  work.rules.blocked_websites = {"news.example", "video.example"};
  work.rules.blocked_apps = {"game"};
  work.rules.dns_block_list_ids = {"dns"};
  Profile evening = profile("evening", window("20:00", "23:00"));
  World w = world_at(kMidnight + 10 * 3600, {work, evening},
                     {BlockList{"dns", "D", BlockListKind::Dns, {"x.example"}}});
  w.profiles.push_back("\x0a\xff");  // does not decode
  w.block_lists.push_back("\x0a\xff");
  const Changed c = update(w);
  ASSERT_EQ(c.active_profile_ids, std::vector<std::string>{"work"});

  const auto& decode = span("core.decide.decode");
  EXPECT_EQ(number(decode, "profiles"), 3);
  EXPECT_EQ(number(decode, "skipped"), 1);
  EXPECT_EQ(text(decode, "otel.status_code"), "ERROR");
  EXPECT_EQ(text(decode, "error.type"), "decode");
  EXPECT_EQ(number(span("core.decide.activation"), "candidates"), 2);
  EXPECT_EQ(number(span("core.decide.activation"), "active"), 1);
  const auto& lists = span("core.decide.lists");
  EXPECT_EQ(text(lists, "source"), "decoded");
  EXPECT_EQ(number(lists, "lists"), 1);
  EXPECT_EQ(number(lists, "skipped"), 1);
  EXPECT_EQ(text(lists, "error.type"), "decode");
  const auto& merge = span("core.decide.merge");
  EXPECT_EQ(number(merge, "profiles"), 1);
  EXPECT_EQ(number(merge, "websites"), static_cast<std::int64_t>(c.enforcement.blocked_websites.size()));
  EXPECT_EQ(number(merge, "apps"), static_cast<std::int64_t>(c.enforcement.blocked_apps.size()));
  EXPECT_EQ(number(merge, "dns"), 1);
  const auto& wake = span("core.decide.next_wake");
  EXPECT_EQ(number(wake, "candidates"), 2);
  ASSERT_TRUE(c.next_wake_unix);
  EXPECT_EQ(number(wake, "in_secs"), 7 * 3600);  // 17:00, the end of the work window

  // Lists the caller retained are used as they are, and no skip is counted.
  closed_.clear();
  w.retained_lists = std::make_shared<const BlockListMap>();
  update(w);
  EXPECT_EQ(text(span("core.decide.lists"), "source"), "retained");
  EXPECT_EQ(number(span("core.decide.lists"), "lists"), 0);
  EXPECT_EQ(number(span("core.decide.lists"), "skipped"), -1);
  EXPECT_EQ(text(span("core.decide.lists"), "otel.status_code"), "<absent>");
}

}  // namespace
}  // namespace vantrel_core::compile
