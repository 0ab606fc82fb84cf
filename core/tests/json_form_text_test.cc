// profile_from_text against the tree's reader (parse_strict, then profile_from_json): whatever the text
// read takes must be what the tree takes, to an equal profile, and the rows the writer writes must be
// taken by it (or the large reads gain nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_form.h"
#include "shared/runtime/tests/small_stack.h"

namespace vantrel_core::json_form {
namespace {

using namespace vantrel_core::domain;

std::string source_file(const std::filesystem::path& relative) {
  const char* source = std::getenv("VANTREL_SOURCE_DIR");
  const auto root = source != nullptr
                        ? std::filesystem::path(source)
                        : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(root / relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the tree makes of `text`, checked against the text read; true when the text read took it.
bool agrees(std::string_view text, std::size_t max_depth = kProfileJsonDepth) {
  const auto direct = profile_from_text(text, max_depth);
  auto tree = vantrel_runtime::parse_strict(text, {.max_depth = max_depth});
  auto profile =
      tree ? profile_from_json(*tree) : vantrel_runtime::Result<Profile>(std::unexpected(tree.error()));
  if (direct) {
    EXPECT_TRUE(profile.has_value()) << "taken here, refused by the tree (" << profile.error().message
                                     << "): " << text;
    if (profile) {
      EXPECT_EQ(*direct, *profile) << text;
    }
  }
  return direct.has_value();
}

Condition leaf(ConditionType type, ConditionConfig config) {
  Condition c;
  c.type = type;
  c.config = std::move(config);
  return c;
}

Expr nested(int levels) {
  Expr e = leaf(ConditionType::Month, MonthCondition{{1, 12}});
  for (int i = 0; i < levels; ++i) e = i % 3 == 0 ? make_not(std::move(e)) : make_or({std::move(e)});
  return e;
}

// Profiles that between them set every field and every kind of lock, leaf and rhythm.
std::vector<Profile> every_shape() {
  std::vector<Profile> out;
  Profile base;
  base.id = "p-0";
  base.name = "Work";
  out.push_back(base);

  Profile full = base;
  full.id = "p-full";
  full.name = "Zeitplan \xC3\xA4 \xE6\x97\xA5 \xF0\x9F\x98\x80 \"quoted\" back\\slash \x01 tab\t";
  full.enabled = true;
  full.priority = UINT32_MAX;
  Rules& r = full.rules;
  r.blocked_apps = {"game.desktop", ""};
  r.blocked_websites = {"a.example", "b.example/path?q=1"};
  r.internet_blocked = true;
  r.locked_files = {"/home/u/notes.txt"};
  r.dns_remapping = {{"a.example", "127.0.0.1"}, {"b.example", "::1"}};
  r.website_block_list_ids = {"l1"};
  r.app_block_list_ids = {"l2"};
  r.dns_blocked_domains = {"ads.example"};
  r.dns_block_list_ids = {"l3"};
  r.app_whitelist_mode = true;
  r.search_engine_url_safe = true;
  r.productive_websites = {"docs.example"};
  r.productive_website_block_list_ids = {"l4"};
  r.productive_apps = {"editor.desktop"};
  r.blocked_services = {"video"};
  r.service_block_list_ids = {"l5"};
  r.blocked_websites_exceptions = {"ok.a.example"};
  r.blocked_app_origins = {{"app.one", "linux", "dev-1"}, {"app.two", "", ""}};
  r.blocked_app_icons = {{"app.one", std::string("\x89PNG\0\x01", 6)}, {"app.two", ""}};
  r.website_icons = {{"a.example", "icon"}, {"b.example", ""}};
  r.block_adult_content = true;
  full.activation_condition = make_and({
      leaf(ConditionType::InTimeWindow, TimeWindowCondition{"09:00", "17:00"}),
      leaf(ConditionType::LimitReached, LimitCondition{45}),
      leaf(ConditionType::ProductiveTimeReached, ProductiveTimeCondition{30}),
      leaf(ConditionType::DayOfWeek, DayOfWeekCondition{{0, 6}}),
      leaf(ConditionType::DayOfMonth, DayOfMonthCondition{{1, 31}}),
      make_or({leaf(ConditionType::Month, MonthCondition{{}}),
               leaf(ConditionType::WeekOfYear, WeekOfYearCondition{{53}})}),
      make_not(leaf(ConditionType::Geofence, GeofenceCondition{"g1", "dev-a", std::string("\0\x11\xff", 3),
                                                               WhereUnsensable::DeactivateProfile})),
      leaf(ConditionType::Geofence, GeofenceCondition{"g2", "", "", WhereUnsensable::KeepBlocking}),
      leaf(ConditionType::OnNetwork, OnNetworkCondition{"home", {std::string("\x01\x02", 2), ""}}),
      leaf(ConditionType::Unspecified, OnNetworkCondition{"", {}}),
      make_and({}),
  });
  CodeLock code;
  code.unlock_code = CodeShape{120, 10, 30};
  code.ends_at_unix = UINT64_MAX;
  code.breaks = CodeLockBreaks{true, CodeShape{8, 4, 2}, 300, 600, 1700000000};
  code.emergency = CodeLockEmergency{3, 900, 7, {"s1", "s2"}};
  full.lock = code;
  full.sync_device_ids = {"dev-a", "dev-b"};
  full.youtube_suggestions_settings_json = "{\"a\":1}";
  full.reddit_distraction_settings_json = "";
  full.instagram_distraction_settings_json = "[]";
  full.youtube_channel_rules_json = "x";
  full.require_partner_approval = true;
  full.accountability_partner_user_ids = {"u1"};
  full.disabled_until_unix = 0;
  full.session = Session{1700000000, 1700003600, true, Pomodoro{1500, 300}};
  full.icon = ProfileIcon{"moon", "#112233", {"a", "b"}, "grid"};
  out.push_back(full);

  const LockType locks[] = {
      NoneLock{},
      TimerLock{3600, std::nullopt},
      TimerLock{0, 1700000000},
      TimeRangeLock{"22:00", "06:00"},
      RandomTextLock{64, "abc"},
      PasswordLock{"$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"},
      CodeLock{},
      HoldLock{60, 30, 10, CodeLockEmergency{1, 2, 3, {"x"}}},
      UnrecognisedLock{},
  };
  int i = 0;
  for (const LockType& lock : locks) {
    Profile p = base;
    p.id = "p-lock-" + std::to_string(i++);
    p.lock = lock;
    p.session = Session{5, 6, false, Continuous{}};
    p.icon = ProfileIcon{"s", "c", {}, ""};
    out.push_back(p);
  }
  Profile deepest = base;
  deepest.id = "p-deep";
  deepest.activation_condition = nested(kMaxConditionNesting);
  out.push_back(deepest);
  return out;
}

TEST(ProfileFromText, TheWritersRowsReadStraightToTheSameProfile) {
  for (const Profile& p : every_shape()) {
    const Json tree = profile_to_json(p);
    for (int indent : {-1, 2}) {
      const std::string text = vantrel_runtime::dump_json(tree, indent);
      const auto direct = profile_from_text(text, kProfileJsonDepth);
      ASSERT_TRUE(direct.has_value()) << p.id << ": " << text;
      EXPECT_EQ(*direct, p) << p.id;
      EXPECT_TRUE(agrees(text));
    }
  }
}

// Each row under every cut and every single byte swapped for one that matters to the grammar: the text
// read may give up where the tree takes a row, never take one the tree refuses, nor differ from it.
TEST(ProfileFromText, EveryDamagedRowGetsNoOtherVerdictThanTheTrees) {
  const auto shapes = every_shape();
  for (const Profile* p : {&shapes[1], &shapes[9]}) {
    const std::string text = vantrel_runtime::dump_json(profile_to_json(*p));
    for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(agrees(text.substr(0, n))) << n;
    static constexpr char kSwaps[] = {'"', '\\', '}', ']',    ',',    ':',   '0',
                                      '-', '.',  'x', '\x01', '\x80', '\xed'};
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (char c : kSwaps) {
        if (text[at] == c) continue;
        std::string damaged = text;
        damaged[at] = c;
        taken += agrees(damaged) ? 1 : 0;
      }
    }
    EXPECT_GT(taken, 0u);  // a changed letter inside a string still reads
  }
}

TEST(ProfileFromText, HostileAndOddRowsAsTheTreeSeesThem) {
  const std::string head =
      R"({"id":"a","name":"n","enabled":true,"rules":{"blocked_apps":[],"blocked_websites":[],)"
      R"("internet_blocked":false,"locked_files":[],"dns_remapping":{}},)"
      R"("activation_condition":{"and":{"expressions":[]}},"sync_device_ids":[])";
  const auto row = [&](std::string_view rest) { return head + std::string(rest) + "}"; };
  struct Case {
    std::string text;
    bool taken;  // by the text read; the tree's verdict is checked by agrees()
  };
  const Case cases[] = {
      {row(R"(,"priority":0)"), true},
      {row(R"(,"priority":4294967295)"), true},
      {row(R"(,"priority":4294967296)"), false},
      {row(R"(,"priority":18446744073709551616)"), false},
      {row(R"(,"priority":-1)"), false},
      {row(R"(,"priority":-0)"), false},
      {row(R"(,"priority":1.0)"), false},
      {row(R"(,"priority":1e2)"), false},
      {row(R"(,"priority":01)"), false},
      {row(R"(,"priority":"1")"), false},
      {row(R"(,"priority":null)"), false},
      {row(""), false},  // priority missing
      {row(R"(,"priority":0,"disabled_until_unix":18446744073709551615)"), true},
      {row(R"(,"priority":0,"disabled_until_unix":18446744073709551616)"), false},
      {row(R"(,"priority":0,"priority":1)"), false},
      {row(R"(,"priority":0,"id":"b")"), false},
      {row(R"(,"priority":0,"lock":null,"session":null,"icon":null,"disabled_until_unix":null)"), true},
      {row(R"(,"priority":0,"youtube_channel_rules_json":null)"), true},
      {row(R"(,"priority":0,"require_partner_approval":null)"), false},
      {row(R"(,"priority":0,"accountability_partner_user_ids":null)"), false},
      {row(R"(,"priority":0,"some_future_key":[1,{"x":null}])"), false},
      {row(R"(,"priority":0,"\u0069d":"b")"), false},
      {row(R"(,"priority":0,"enabled":1)"), false},
      {row(R"(,"priority":0,"youtube_channel_rules_json":"\ud800")"), false},
      {row(R"(,"priority":0,"youtube_channel_rules_json":"\udc00\ud800")"), false},
      {row(R"(,"priority":0,"youtube_channel_rules_json":"\ud83d\ude00\u00e4\u0000")"), true},
      {row(",\"priority\":0,\"youtube_channel_rules_json\":\"\xc0\xaf\""), false},
      {row(",\"priority\":0,\"youtube_channel_rules_json\":\"\xed\xa0\x80\""), false},
      {row(",\"priority\":0,\"youtube_channel_rules_json\":\"\xf4\x90\x80\x80\""), false},
      {row(",\"priority\":0,\"youtube_channel_rules_json\":\"tab\there\""), false},
      {row(R"(,"priority":0,"youtube_channel_rules_json":"\x")"), false},
      {row(R"(,"priority":0,"lock":{"type":"timer"})"), false},
      {row(R"(,"priority":0,"lock":{"type":"timer","duration_seconds":1,"password":"p"})"), false},
      {row(R"(,"priority":0,"lock":{"type":"restart"})"), true},
      {row(R"(,"priority":0,"lock":{"type":"gone"})"), false},
      {row(R"(,"priority":0,"lock":{"duration_seconds":1})"), false},
      {row(R"(,"priority":0,"session":{"started_at_unix":1,"until_unix":2,"rhythm":{"type":"pomodoro"}})"),
       false},
      {row(R"(,"priority":0,"icon":{"symbol":"s"})"), false},
      {row(R"(,"priority":0,"rules":{})"), false},
      {R"({"id":"a","name":"n","enabled":true,"priority":0,"rules":{"blocked_apps":[],"blocked_websites":[],)"
       R"("internet_blocked":false,"locked_files":[],"dns_mapping":{"a":"b"}},)"
       R"("activation_condition":{"and":{"expressions":[]}},"sync_device_ids":[]})",
       false},
      {R"({"id":"a","name":"n","enabled":true,"priority":0,"rules":{"blocked_apps":[],"blocked_websites":[],)"
       R"("internet_blocked":false,"locked_files":[],"dns_remapping":{"a":"b","a":"c"}},)"
       R"("activation_condition":{"and":{"expressions":[]}},"sync_device_ids":[]})",
       false},
      {R"({"id":"a","name":"n","enabled":true,"priority":0,"rules":{"blocked_apps":[],"blocked_websites":[],)"
       R"("internet_blocked":false,"locked_files":[],"dns_remapping":{}},)"
       R"("activation_condition":{},"sync_device_ids":[]})",
       false},
      {R"({"id":"a","name":"n","enabled":true,"priority":0,"rules":{"blocked_apps":[],"blocked_websites":[],)"
       R"("internet_blocked":false,"locked_files":[],"dns_remapping":{}},)"
       R"("activation_condition":{"and":{"expressions":[]},"or":{"expressions":[]}},"sync_device_ids":[]})",
       false},
      {R"({"id":"a","name":"n","enabled":true,"priority":0,"rules":{"blocked_apps":[],"blocked_websites":[],)"
       R"("internet_blocked":false,"locked_files":[],"dns_remapping":{},"website_icons":[{"host":"h","png":"!"}]},)"
       R"("activation_condition":{"and":{"expressions":[]}},"sync_device_ids":[]})",
       false},
      {row(R"(,"priority":0} )"), false},
      {row(R"(,"priority":0)") + " \n\t\r ", true},
      {row(R"(,"priority":0)") + "x", false},
      {row(R"(,"priority":0,)"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(agrees(c.text), c.taken) << c.text;
}

// The condition limit and the nesting cap, each on both sides.
TEST(ProfileFromText, NestingLimitsOnBothSides) {
  Profile p;
  p.id = "deep";
  p.activation_condition = nested(kMaxConditionNesting);
  const std::string at_limit = vantrel_runtime::dump_json(profile_to_json(p));
  EXPECT_TRUE(agrees(at_limit));
  p.activation_condition = nested(kMaxConditionNesting + 1);
  EXPECT_FALSE(agrees(vantrel_runtime::dump_json(profile_to_json(p))));

  // The depth the text reaches, found by the tree; one level less refuses it on both readers.
  std::size_t depth = 1;
  while (!vantrel_runtime::parse_strict(at_limit, {.max_depth = depth})) ++depth;
  EXPECT_TRUE(agrees(at_limit, depth));
  EXPECT_FALSE(agrees(at_limit, depth - 1));
  // A hostile depth far past any cap is given up on, never a stack overflow, on a stack no larger
  // than a worker thread's.
  vantrel_runtime::testing::run_on_small_stack([] {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(agrees(deep, vantrel_runtime::kMaxAllowedDepth));
  });
}

// The stored records of the fuzz corpus and the reader's fixture, older spellings among them.
TEST(ProfileFromText, StoredRecordsAgreeWithTheTree) {
  for (const char* name : {"profile-0.json", "profile-1.json", "profile-2.json", "profile-3.json"})
    agrees(source_file(std::filesystem::path("fuzz/core/corpus") / name));
  auto doc = vantrel_runtime::parse_strict(source_file("core/tests/data/profiles.json"));
  ASSERT_TRUE(doc.has_value());
  for (const Json& stored : *doc) agrees(vantrel_runtime::dump_json(stored));
}

}  // namespace
}  // namespace vantrel_core::json_form
