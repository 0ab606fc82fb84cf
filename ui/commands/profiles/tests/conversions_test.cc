// The page's profile records and their conversions, both ways: rules, every lock kind, condition
// trees, the field readers and the readers' error texts.
#include "ui/commands/profiles/conversions.h"

#include <gtest/gtest.h>

#include "shared/runtime/base64.h"
#include "shared/types/text_form/text_form.h"

namespace vantrel_ui_commands::conversions {
namespace {

namespace pb = vantrel_daemon_protobuf;

json parse(std::string_view text) {
  return json::parse(text);
}
// A record as the page is shown it: its keys in the order written.
ordered_json parse_shown(std::string_view text) {
  return ordered_json::parse(text);
}

std::string png(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'x');
  return bytes;
}

// ---- Field readers --------------------------------------------------------------------------------

TEST(FieldReaders, TextsNumbersListsAndHours) {
  EXPECT_EQ(ui_u32_field(parse(R"({"maxMinutes":"x","max_minutes":30})"), "maxMinutes", "max_minutes"), 30u);
  EXPECT_EQ(ui_u32_field(parse(R"({"maxMinutes":5.0})"), "maxMinutes", "max_minutes"), std::nullopt);
  EXPECT_EQ(ui_u32_field(parse(R"({"maxMinutes":"+15"})"), "maxMinutes", "max_minutes"), 15u);
  EXPECT_EQ(ui_u32_field(parse(R"({"maxMinutes":" 15"})"), "maxMinutes", "max_minutes"), std::nullopt);
  EXPECT_EQ(ui_u32_list(parse(R"({"days":[1,"2",-3,"x",4.5,null]})"), "days"),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(ui_str_field(parse(R"({"a":"  ","b":" t "})"), "a", "b"), "t");
  EXPECT_EQ(ui_str_field(parse(R"({"a":5})"), "a"), std::nullopt);
  struct Hour {
    const char* text;
    std::optional<std::uint32_t> hour;
  };
  for (auto [text, hour] :
       std::vector<Hour>{{"25:00", 25}, {"7", 7}, {"07:30", 7}, {" 9 :15", 9}, {":30", {}}, {"x:1", {}}})
    EXPECT_EQ(leading_hour(text), hour) << text;
}

// ---- Records --------------------------------------------------------------------------------------

TEST(PageRecords, ReaderErrorTexts) {
  struct Case {
    Outcome<json> (*read)(const json&);
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {read_rules_data,
       R"({"dns_remapping":{},"blocked_websites":[],"locked_files":[],"internet_blocked":false})",
       "missing field `blocked_apps`"},
      {read_rules_data,
       R"({"dns_remapping":{},"dns_mapping":{},"blocked_apps":[],"blocked_websites":[],"locked_files":[],"internet_blocked":false})",
       "duplicate field `dns_remapping`"},
      {read_lock_data, R"({"duration_seconds":5})", "missing field `type`"},
      {read_lock_data, R"("timer")", "invalid type: string \"timer\", expected struct LockData"},
      {read_lock_data, R"({"type":"timer","duration_seconds":-1})",
       "invalid value: integer `-1`, expected u64"},
      {read_lock_data, R"({"type":"code","code":{"unlock_code":7}})",
       "invalid type: integer `7`, expected struct CodeShapeData"},
      {read_create_profile_data, R"({})", "missing field `name`"},
      {read_update_profile_data, R"({"id":"p","activation_condition":5})",
       "invalid type: integer `5`, expected a string"},
      {read_update_profile_data, R"({"id":"p","icon":"star"})",
       "invalid type: string \"star\", expected struct IconData"},
      {read_update_block_list, R"({"id":"b","name":"n","entries":[]})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    auto r = c.read(parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(PageRecords, DefaultsAliasesArraysAndThreeStateFields) {
  auto rules = read_rules_data(parse(
      R"({"dns_mapping":{"a":"b"},"blocked_apps":[],"blocked_websites":[],"locked_files":[],"internet_blocked":true})"));
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ((*rules)["dns_remapping"], parse(R"({"a":"b"})"));
  EXPECT_EQ((*rules)["productive_apps"], json::array());
  EXPECT_EQ((*rules)["app_whitelist_mode"], false);

  auto icon = read_icon_data(parse(R"(["star","red"])"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, parse(R"({"symbol":"star","color":"red","items":[],"layout":""})"));

  auto update =
      read_update_profile_data(parse(R"({"id":"p","activation_condition":null,"icon":null,"name":null})"));
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->contains("activation_condition") && (*update)["activation_condition"].is_null());
  EXPECT_TRUE(update->contains("icon") && (*update)["icon"].is_null());
  EXPECT_FALSE(update->contains("name")) << "null counts as missing";
  EXPECT_FALSE(read_update_profile_data(parse(R"({"id":"p"})"))->contains("activation_condition"));
}

TEST(PageRecords, FreeFormSettingsText) {
  json values[] = {json::object(), json::array(), json(""), json(0)};
  const char* texts[] = {"{}", "[]", "\"\"", "0"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(value_to_opt_json_string(&values[i]), texts[i]);
  json null = nullptr;
  EXPECT_EQ(value_to_opt_json_string(&null), std::nullopt);
  EXPECT_EQ(value_to_opt_json_string(nullptr), std::nullopt);
}

// ---- Rules ----------------------------------------------------------------------------------------

TEST(Rules, BothWaysWithIconsAndOrigins) {
  pb::Rules empty;
  EXPECT_EQ(rules_data_to_proto(rules_to_data(empty)).SerializeAsString(), empty.SerializeAsString());

  json page = rules_to_data(empty);
  page["internet_blocked"] = true;
  page["blocked_apps"] = {"org.app"};
  page["blocked_app_origins"] = json::array({{{"raw_app_id", ""}, {"platform", "p"}, {"device_id", "d"}},
                                             {{"raw_app_id", " "}, {"platform", ""}, {"device_id", ""}}});
  auto good = vantrel_runtime::base64_encode(std::string_view(png(100)));
  page["website_icons"] = json::array(
      {{{"host", " WWW.Example.COM:443 "}, {"png", "data:image/png;base64," + good}},
       {{"host", "a.example"}, {"png", "data:image/png"}},
       {{"host", "b.example"}, {"png", good.substr(0, good.size() - 1)}},
       {{"host", "c.example"}, {"png", vantrel_runtime::base64_encode(std::string_view("notapng!!"))}},
       {{"host", "d.example"}, {"png", vantrel_runtime::base64_encode(std::string_view(png(24577)))}}});
  page["blocked_app_icons"] =
      json::array({{{"raw_app_id", ""}, {"png", good}}, {{"raw_app_id", "org.app"}, {"png", good}}});
  auto rules = rules_data_to_proto(page);
  EXPECT_TRUE(rules.block_internet());
  ASSERT_EQ(rules.blocked_app_origins_size(), 1);
  EXPECT_EQ(rules.blocked_app_origins(0).raw_app_id(), " ");
  ASSERT_EQ(rules.website_icons_size(), 1);
  EXPECT_EQ(rules.website_icons(0).host(), "example.com");
  EXPECT_EQ(rules.website_icons(0).png(), png(100));
  ASSERT_EQ(rules.blocked_app_icons_size(), 1);
  EXPECT_EQ(rules_to_data(rules)["website_icons"][0]["png"], good) << "bytes go back as plain base64";
  EXPECT_EQ(rules_to_data(rules)["internet_blocked"], true);
}

// ---- Locks ----------------------------------------------------------------------------------------

pb::Lock lock_of(std::string_view json_text) {
  pb::Lock lock;
  auto r = vantrel_types::text_form::from_json(parse(json_text), lock);
  EXPECT_TRUE(r) << json_text;
  return lock;
}

TEST(Locks, EveryKindToThePageAndBack) {
  struct Case {
    const char* page;   // LockData the page sends
    const char* shown;  // LockData the page is shown for the stored lock
  };
  const Case cases[] = {
      {R"({"type":"none"})", R"({"type":"none"})"},
      {R"({"type":"timer","duration_seconds":0})", R"({"type":"timer","duration_seconds":0})"},
      {R"({"type":"timer","duration_seconds":60,"expires_at_unix":9})",
       R"({"type":"timer","duration_seconds":60,"expires_at_unix":9})"},
      {R"({"type":"random-text"})", R"({"type":"random-text","random_text_length":10})"},
      {R"({"type":"random-text","random_text_length":4,"random_text_challenge":"ab"})",
       R"({"type":"random-text","random_text_length":4,"random_text_challenge":"ab"})"},
      {R"({"type":"time-range","start_time":"9:00","end_time":"17:45"})",
       R"({"type":"time-range","start_hour":9,"end_hour":17,"start_time":"9:00","end_time":"17:45"})"},
      {R"({"type":"time-range","start_hour":6,"end_time":"21:30","end_hour":22})",
       R"({"type":"time-range","start_hour":6,"end_hour":22,"start_time":"06:00","end_time":"22:00"})"},
      {R"({"type":"password","password":"hunter2"})", R"({"type":"password","password_set":true})"},
      {R"({"type":"hold","hold":{"hold_seconds":30,"relock_seconds":5,"off_hold_seconds":180}})",
       R"({"type":"hold","hold":{"hold_seconds":30,"relock_seconds":5,"off_hold_seconds":180}})"},
      {R"({"type":"hold","hold":{"emergency":{"count":1}}})",
       R"({"type":"hold","hold":{"hold_seconds":0,"relock_seconds":0,"off_hold_seconds":0,"emergency":{"count":1,"emergency_seconds":0,"restock_generation":0,"spent_ids":[]}}})"},
      {R"({"type":"code","code":{"ends_at_unix":0}})",
       R"({"type":"code","code":{"unlock_code":{"length":0,"group_size":0,"group_delay_seconds":0},"breaks":{"enabled":false,"break_code":{"length":0,"group_size":0,"group_delay_seconds":0},"break_seconds":0,"cooldown_seconds":0},"emergency":{"count":0,"emergency_seconds":0,"restock_generation":0,"spent_ids":[]}}})"},
      {R"({"type":"code","code":{"unlock_code":{"length":12,"group_size":4},"ends_at_unix":99,"breaks":{"enabled":true,"last_break_ended_unix":7},"emergency":{"spent_ids":["x"]}}})",
       R"({"type":"code","code":{"unlock_code":{"length":12,"group_size":4,"group_delay_seconds":0},"ends_at_unix":99,"breaks":{"enabled":true,"break_code":{"length":0,"group_size":0,"group_delay_seconds":0},"break_seconds":0,"cooldown_seconds":0,"last_break_ended_unix":7},"emergency":{"count":0,"emergency_seconds":0,"restock_generation":0,"spent_ids":["x"]}}})"},
      {R"({"type":"unrecognised"})", R"({"type":"unrecognised"})"},
  };
  for (const auto& c : cases) {
    auto data = read_lock_data(parse(c.page));
    ASSERT_TRUE(data) << c.page;
    auto text = lock_data_to_proto(*data);
    ASSERT_TRUE(text) << c.page << ": " << text.error();
    auto lock = lock_of(*text);
    EXPECT_TRUE(lock.lock_type_set());
    EXPECT_EQ(proto_lock_to_data(&lock), parse_shown(c.shown)) << c.page;
  }
  EXPECT_EQ(lock_of(R"({"lock_type_set":true,"lock_type":{"type":"Restart","value":{}}})").lock_type_case(),
            pb::Lock::kRestart);
  auto restart = lock_of(R"({"lock_type_set":true,"lock_type":{"type":"Restart","value":{}}})");
  EXPECT_EQ(proto_lock_to_data(&restart), parse_shown(R"({"type":"none"})"));
  pb::Lock unset;
  EXPECT_EQ(proto_lock_to_data(&unset), std::nullopt);
  EXPECT_EQ(proto_lock_to_data(nullptr), std::nullopt);
}

// A lock that would convert to no lock would leave the profile unlocked: it is refused instead.
TEST(Locks, WhatWouldBeNoLockIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"Timer","duration_seconds":5})", "Unknown lock type: \"Timer\""},
      {R"({"type":"timer"})", "A timer lock needs its duration"},
      {R"({"type":"time-range","start_time":"9:00"})", "A time-range lock needs its start and end"},
      {R"({"type":"password"})", "A password lock needs a password"},
      {R"({"type":"password","password":""})", "A password lock needs a password"},
  };
  for (auto [page, error] : cases)
    EXPECT_EQ(lock_data_to_proto(*read_lock_data(parse(page))).error(), error) << page;
}

TEST(Locks, TheStoredPasswordIsWithheldAndKeptByTheRedactedForm) {
  auto stored =
      lock_of(R"({"lock_type_set":true,"lock_type":{"type":"Password","value":{"password":"s3cret"}}})");
  auto shown = proto_lock_to_data(&stored);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->dump().find("s3cret"), std::string::npos);
  // The page sends back what it was shown: the stored password is kept.
  auto back = keep_stored_password(*read_lock_data(*shown), &stored);
  EXPECT_EQ(lock_of(*lock_data_to_proto(back)).password().password(), "s3cret");
  // A new password replaces it; without a stored one the redacted form is refused.
  EXPECT_EQ(keep_stored_password(parse(R"({"type":"password","password":"new"})"), &stored)["password"],
            "new");
  EXPECT_FALSE(lock_data_to_proto(keep_stored_password(parse(R"({"type":"password"})"), nullptr)));
}

TEST(Locks, TimeRangePoints) {
  EXPECT_EQ(time_range_point("21:30", 21), "21:30");
  EXPECT_EQ(time_range_point("21:30", 22), "22:00");
  EXPECT_EQ(time_range_point(std::nullopt, 6), "06:00");
  EXPECT_EQ(time_range_point(std::nullopt, 123), "123:00");
  EXPECT_EQ(time_range_point("", std::nullopt), std::nullopt);
}

// ---- Conditions -----------------------------------------------------------------------------------

Outcome<std::string> round_trip(std::string_view text) {
  auto expr = string_to_condition_expression(std::string(text));
  if (!expr) return std::unexpected(expr.error());
  if (!*expr) return std::string("none");
  return expr_to_ui_json(**expr);
}

TEST(Conditions, PageTextsReadAndWrittenBack) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"and":{"expressions":[{"condition":{"type":"in_time_window","config":{}}},{"condition":{"type":"IN_TIME_WINDOW","config":{"start_time":"09:00","endTime":"17:00"}}}]}})",
       R"({"and":{"expressions":[{"condition":{"config":{"endTime":"23:59","startTime":"00:00","type":"time_window"},"type":"in_time_window"}},{"condition":{"config":{"endTime":"17:00","startTime":"09:00","type":"time_window"},"type":"in_time_window"}}]}})"},
      {R"({"or":{"expressions":[]}})", R"({"or":{"expressions":[]}})"},
      {R"({"type":"And","value":{"expressions":[]}})", R"({"and":{"expressions":[]}})"},
      {R"({"not":{"expression":{"condition":{"type":"DayOfWeek","config":{"days":[1,"7",40]}}}}})",
       R"({"not":{"expression":{"condition":{"config":{"days":[1,7,40],"type":"day_of_week"},"type":"day_of_week"}}}})"},
      {R"({"type":"LimitReached","config":{"maxMinutes":"15"}})",
       R"({"condition":{"config":{"maxMinutes":15,"type":"limit"},"type":"limit_reached"}})"},
      {R"({"type":"Not","value":{"expression":{"expr":{"type":"Condition","value":{"type":"LIMIT_REACHED","config":{"type":"limit","value":{"max_minutes":5}}}}}}})",
       R"({"not":{"expression":{"condition":{"config":{"maxMinutes":5,"type":"limit"},"type":"limit_reached"}}}})"},
      {R"({"condition":{"type":"on_network","config":{"nickname":"home","bssidHashes":[" ","00AB0f"]}}})",
       R"({"condition":{"config":{"bssidHashes":["00ab0f"],"hasBssidHashes":true,"nickname":"home","type":"on_network"},"type":"on_network"}})"},
      {R"({"condition":{"type":"geofence","config":{"geofenceId":"g","sealedBlob":"AQID","whereUnsensable":"deactivateProfile"}}})",
       R"({"condition":{"config":{"geofenceId":"g","leaderDeviceId":"","sealedBlob":"AQID","type":"geofence","whereUnsensable":"deactivate_profile"},"type":"geofence"}})"},
      {"   ", "none"},
  };
  for (auto [in, out] : cases) {
    auto r = round_trip(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(Conditions, RefusalsWithTheirSentences) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"and":{"expressions":[]}})", "AND expression cannot be empty"},
      {R"({"and":{}})", "AND expression requires expressions array"},
      {R"({"not":{}})", "NOT expression requires expression"},
      {R"({"type":"and","value":{}})", "Invalid activation condition JSON"},
      {R"({"condition":null})", "Activation condition is missing condition.type"},
      {R"({"condition":{"type":"Weekday","config":{}}})", "Unsupported condition type: Weekday"},
      {R"({"condition":{"type":"month"}})", "Activation condition is missing condition.config"},
      {R"({"condition":{"type":"limit_reached","config":{"maxMinutes":0}}})",
       "Usage limit must be at least 1 minute"},
      {R"({"condition":{"type":"limit_reached","config":{"maxMinutes":"0"}}})",
       "Usage limit must be at least 1 minute"},
      {R"({"condition":{"type":"day_of_week","config":{"days":[]}}})",
       "Day-of-week condition requires at least one day"},
      {R"({"condition":{"type":"on_network","config":{"bssidHashes":null,"hasBssidHashes":true}}})",
       "On-network condition is missing its network token; re-add the network"},
      {R"({"condition":{"type":"on_network","config":{"bssidHashes":["abc"]}}})",
       "On-network condition has an invalid network token: invalid hex string"},
      {R"({"condition":{"type":"geofence","config":{"geofenceId":"g","sealed":true}}})",
       "Geofence condition is missing its sealed definition; re-add the location"},
      {R"({"type":"Condition","value":{"type":1,"config":{"type":"x"}}})",
       "Unsupported condition type: unspecified"},
      {R"({"not":{"expression":{"condition":{"config":{"type":"unspecified"},"type":"unspecified"}}}})",
       "Unsupported condition type: unspecified"},
  };
  for (auto [in, error] : cases) EXPECT_EQ(round_trip(in).error(), error) << in;
  EXPECT_TRUE(round_trip("{").error().starts_with("Invalid activation condition JSON: "))
      << round_trip("{").error();
}

// The reader's recursion is bounded by the system's one limit: a leaf under 48 nodes is read, under
// 49 it is refused with a sentence, in the plain and in the spelled-out form, and an empty OR counts.
TEST(Conditions, TreesDeeperThanTheSystemsLimitAreRefused) {
  // Node i wraps what the nodes before it made, alternately as a NOT and as a spelled-out OR. Built in
  // one pass: wrapping the text node by node would copy it once per node (minutes at 100000 under ASan).
  auto nested = [](int nodes, const std::string& text) {
    const std::string_view open[] = {R"({"not":{"expression":)",
                                     R"({"type":"Or","value":{"expressions":[{"expr":{"expr":)"};
    const std::string_view close[] = {"}}", "}}]}}"};
    std::string out;
    out.reserve(static_cast<std::size_t>(nodes) * (open[1].size() + close[1].size()) + text.size());
    for (int i = nodes - 1; i >= 0; --i) out += open[i % 2];
    out += text;
    for (int i = 0; i < nodes; ++i) out += close[i % 2];
    return out;
  };
  const std::string leaf = R"({"condition":{"type":"month","config":{"months":[1]}}})";
  const std::string empty_or = R"({"or":{"expressions":[]}})";
  const std::string refusal = "Activation condition is nested too deeply (more than 48 levels)";
  EXPECT_TRUE(round_trip(nested(48, leaf))) << round_trip(nested(48, leaf)).error();
  EXPECT_EQ(round_trip(nested(49, leaf)).error(), refusal);
  EXPECT_TRUE(round_trip(nested(47, empty_or))) << round_trip(nested(47, empty_or)).error();
  EXPECT_EQ(round_trip(nested(48, empty_or)).error(), refusal);
  EXPECT_FALSE(round_trip(nested(100000, leaf)));
}

TEST(Conditions, AStoredTypeAndVariantAreWrittenIndependently) {
  pb::ConditionExpression e;
  e.mutable_condition()->set_type(static_cast<pb::ConditionType>(2));
  e.mutable_condition()->mutable_limit()->set_max_minutes(5);
  EXPECT_EQ(expr_to_ui_json(e),
            R"({"condition":{"config":{"maxMinutes":5,"type":"limit"},"type":"in_time_window"}})");
  pb::ConditionExpression n;
  n.mutable_not_();
  EXPECT_EQ(expr_to_ui_json(n),
            R"({"not":{"expression":{"condition":{"config":{"type":"unspecified"},"type":"unspecified"}}}})");
}

// ---- Profiles -------------------------------------------------------------------------------------

TEST(Profiles, AbsentPartsAreLeftOutAndZerosMeanNothing) {
  pb::Profile p;
  p.set_id("p");
  p.set_disabled_until_unix(0);
  p.mutable_session()->set_until_unix(0);
  p.mutable_icon()->set_color("red");
  p.set_youtube_suggestions_settings_json("  ");
  p.set_reddit_distraction_settings_json("{not json");
  p.set_youtube_channel_rules_json(" [1,2] ");
  auto d = profile_to_data(p);
  for (const char* absent : {"lock", "session", "icon", "activation_condition", "disabled_until_unix",
                             "youtube_suggestions_settings", "reddit_distraction_settings"})
    EXPECT_FALSE(d.contains(absent)) << absent;
  EXPECT_EQ(d["youtube_channel_rules"], parse("[1,2]"));
  p.set_disabled_until_unix(5);
  p.mutable_session()->set_until_unix(10);
  p.mutable_icon()->set_symbol("star");
  d = profile_to_data(p);
  EXPECT_EQ(d["disabled_until_unix"], 5);
  EXPECT_EQ(d["session"]["rhythm"], parse_shown(R"({"type":"continuous"})"));
  EXPECT_EQ(d["icon"], parse_shown(R"({"symbol":"star","color":"red"})"));
}

std::vector<std::string> keys_of(const ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : record.items()) keys.push_back(key);
  return keys;
}

TEST(Profiles, ThePayloadsKeysComeInTheirFieldOrder) {
  pb::Profile p;
  p.set_id("p");
  p.set_name("Deep work");
  p.set_priority(2);
  p.set_require_partner_approval(true);
  p.set_youtube_channel_rules_json("[1]");
  p.set_reddit_distraction_settings_json(R"({"z":1,"a":2})");
  p.set_disabled_until_unix(5);
  p.mutable_activation_condition()->mutable_not_();
  p.mutable_lock()->set_lock_type_set(true);
  p.mutable_lock()->mutable_time_range()->set_start_time("09:30");
  p.mutable_lock()->mutable_time_range()->set_end_time("17:00");
  p.mutable_session()->set_until_unix(10);
  p.mutable_session()->mutable_rhythm()->mutable_pomodoro()->set_work_seconds(1500);
  p.mutable_icon()->set_symbol("star");
  p.mutable_icon()->add_items("a");
  p.mutable_icon()->set_layout("grid");
  p.mutable_rules()->add_blocked_app_origins()->set_raw_app_id("app");

  auto d = profile_to_data(p);
  EXPECT_EQ(keys_of(d),
            (std::vector<std::string>{
                "id", "name", "enabled", "priority", "rules", "sync_device_ids", "activation_condition",
                "lock", "reddit_distraction_settings", "youtube_channel_rules", "require_partner_approval",
                "accountability_partner_user_ids", "disabled_until_unix", "session", "icon"}));
  EXPECT_EQ(keys_of(d["rules"]), (std::vector<std::string>{"dns_remapping",
                                                           "blocked_apps",
                                                           "blocked_websites",
                                                           "locked_files",
                                                           "internet_blocked",
                                                           "website_block_list_ids",
                                                           "app_block_list_ids",
                                                           "dns_blocked_domains",
                                                           "dns_block_list_ids",
                                                           "search_engine_url_safe",
                                                           "block_adult_content",
                                                           "productive_websites",
                                                           "productive_website_block_list_ids",
                                                           "blocked_services",
                                                           "service_block_list_ids",
                                                           "blocked_websites_exceptions",
                                                           "app_whitelist_mode",
                                                           "blocked_app_origins",
                                                           "blocked_app_icons",
                                                           "productive_apps",
                                                           "website_icons"}));
  EXPECT_EQ(keys_of(d["rules"]["blocked_app_origins"][0]),
            (std::vector<std::string>{"raw_app_id", "platform", "device_id"}));
  EXPECT_EQ(keys_of(d["lock"]),
            (std::vector<std::string>{"type", "start_hour", "end_hour", "start_time", "end_time"}));
  EXPECT_EQ(keys_of(d["session"]),
            (std::vector<std::string>{"started_at_unix", "until_unix", "locked", "rhythm"}));
  EXPECT_EQ(keys_of(d["session"]["rhythm"]),
            (std::vector<std::string>{"type", "work_seconds", "rest_seconds"}));
  EXPECT_EQ(keys_of(d["icon"]), (std::vector<std::string>{"symbol", "color", "items", "layout"}));

  pb::Lock code;
  code.mutable_code()->set_ends_at_unix(9);
  code.mutable_code()->mutable_breaks()->set_last_break_ended_unix(3);
  auto shown = *proto_lock_to_data(&code);
  EXPECT_EQ(keys_of(shown["code"]),
            (std::vector<std::string>{"unlock_code", "ends_at_unix", "breaks", "emergency"}));
  EXPECT_EQ(keys_of(shown["code"]["unlock_code"]),
            (std::vector<std::string>{"length", "group_size", "group_delay_seconds"}));
  EXPECT_EQ(keys_of(shown["code"]["breaks"]),
            (std::vector<std::string>{"enabled", "break_code", "break_seconds", "cooldown_seconds",
                                      "last_break_ended_unix"}));
  EXPECT_EQ(keys_of(shown["code"]["emergency"]),
            (std::vector<std::string>{"count", "emergency_seconds", "restock_generation", "spent_ids"}));
  pb::Lock hold;
  hold.mutable_hold()->mutable_emergency()->set_count(1);
  EXPECT_EQ(keys_of((*proto_lock_to_data(&hold))["hold"]),
            (std::vector<std::string>{"hold_seconds", "relock_seconds", "off_hold_seconds", "emergency"}));
}

}  // namespace
}  // namespace vantrel_ui_commands::conversions
