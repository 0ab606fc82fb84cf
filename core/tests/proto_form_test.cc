#include "core/proto_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "profile_service.pb.h"

namespace vantrel_core {
namespace {

namespace pb = ::vantrel_daemon_protobuf;

pb::Condition time_window_condition(int type) {
  pb::Condition c;
  c.set_type(static_cast<pb::ConditionType>(type));
  c.mutable_time_window()->set_start_time("09:00");
  c.mutable_time_window()->set_end_time("17:00");
  return c;
}

pb::Profile minimal_profile() {
  pb::Profile p;
  p.set_id("p");
  p.set_name("n");
  p.mutable_rules();
  p.mutable_activation_condition()->mutable_and_();
  return p;
}

// The refusal texts of decoding, exactly; an empty text means the message decodes.
TEST(ProtoForm, RefusalTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> decode;
    std::string refusal;
  };
  auto profile_text = [](const pb::Profile& p) {
    auto r = decode::profile(p);
    return r ? std::string() : r.error().message;
  };
  auto condition_text = [](const pb::Condition& c) {
    auto r = decode::condition(c);
    return r ? std::string() : r.error().message;
  };
  auto block_list_text = [](int kind) {
    pb::BlockList b;
    b.set_id("l");
    b.set_kind(static_cast<pb::BlockListKind>(kind));
    auto r = decode::block_list(b);
    return r ? std::string() : r.error().message;
  };
  const std::string kKinds = "BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)";
  const Case cases[] = {
      {"minimal profile", [&] { return profile_text(minimal_profile()); }, ""},
      {"no rules",
       [&] {
         auto p = minimal_profile();
         p.clear_rules();
         return profile_text(p);
       },
       "Profile.rules is required"},
      {"no activation condition",
       [&] {
         auto p = minimal_profile();
         p.clear_activation_condition();
         return profile_text(p);
       },
       "Profile.activation_condition is required"},
      {"expression without expr",
       [&] {
         auto p = minimal_profile();
         p.mutable_activation_condition()->Clear();
         return profile_text(p);
       },
       "ConditionExpression.expr is required"},
      {"not without expression",
       [&] {
         auto p = minimal_profile();
         p.mutable_activation_condition()->mutable_not_();
         return profile_text(p);
       },
       "NotExpression.expression is required"},
      {"the first failing element of an and",
       [&] {
         auto p = minimal_profile();
         auto* all = p.mutable_activation_condition()->mutable_and_();
         *all->add_expressions()->mutable_condition() = time_window_condition(2);
         *all->add_expressions()->mutable_condition() = time_window_condition(11);
         all->add_expressions();
         return profile_text(p);
       },
       "Invalid ConditionType"},
      {"condition without config",
       [&] {
         pb::Condition c;
         c.set_type(static_cast<pb::ConditionType>(2));
         return condition_text(c);
       },
       "Condition.config is required"},
      {"type 1 even without config",
       [&] {
         pb::Condition c;
         c.set_type(static_cast<pb::ConditionType>(1));
         return condition_text(c);
       },
       "Invalid ConditionType"},
      {"type 0", [&] { return condition_text(time_window_condition(0)); }, ""},
      {"type 1", [&] { return condition_text(time_window_condition(1)); }, "Invalid ConditionType"},
      {"type 2", [&] { return condition_text(time_window_condition(2)); }, ""},
      {"type 10", [&] { return condition_text(time_window_condition(10)); }, ""},
      {"type 11", [&] { return condition_text(time_window_condition(11)); }, "Invalid ConditionType"},
      {"type -1", [&] { return condition_text(time_window_condition(-1)); }, "Invalid ConditionType"},
      {"kind 0", [&] { return block_list_text(0); }, kKinds},
      {"kind 1", [&] { return block_list_text(1); }, ""},
      {"kind 4", [&] { return block_list_text(4); }, ""},
      {"kind 5", [&] { return block_list_text(5); }, kKinds},
      {"kind -1", [&] { return block_list_text(-1); }, kKinds},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.refusal) << c.name;
}

// A list written straight from the record is byte for byte the runtime's encoding of the message
// form: defaults left out, every entry kept (an empty one too), lengths of one, two and three bytes.
TEST(ProtoForm, BlockListWrittenFromTheRecordMatchesTheMessageEncoding) {
  using domain::BlockList;
  using domain::BlockListKind;
  const BlockList cases[] = {
      {"", "", BlockListKind::Websites, {}},
      {"id", "", BlockListKind::Apps, {""}},
      {"", "name", BlockListKind::Dns, {"a.example", "", "b.example"}},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       "K\xc3\xa4ufe \xe2\x98\x95",
       BlockListKind::Service,
       {std::string(127, 'x'), std::string(128, 'y'), std::string(16'384, 'z'), "\xf0\x9f\x98\x80.example"}},
      {std::string(300, 'i'), std::string(200, 'n'), BlockListKind::Websites, {"site"}},
  };
  for (const auto& b : cases) {
    const std::string expected = encode::block_list(b).SerializeAsString();
    std::string out = "prefix";
    encode::append_block_list(b, out);
    EXPECT_EQ(out, "prefix" + expected) << b.id << " / " << b.name;
    EXPECT_EQ(encode::block_list_size(b), expected.size());
  }
}

// Taking a list out of its message gives what copying it gives; a refusal leaves the message whole.
TEST(ProtoForm, BlockListTakenOutOfItsMessage) {
  pb::BlockList b;
  b.set_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  b.set_name("a name longer than any short string");
  b.set_kind(pb::DNS);
  for (int i = 0; i < 100; ++i) b.add_entries("entry-" + std::to_string(i) + ".long-enough.example");
  b.add_entries("");
  const auto copied = decode::block_list(b);
  ASSERT_TRUE(copied);
  pb::BlockList taken = b;
  const auto moved = decode::block_list(std::move(taken));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *copied);

  pb::BlockList refused = b;
  refused.set_kind(static_cast<pb::BlockListKind>(5));
  EXPECT_FALSE(decode::block_list(std::move(refused)));
  EXPECT_EQ(refused.entries_size(), b.entries_size());
  EXPECT_EQ(refused.entries(0), b.entries(0));
  EXPECT_EQ(refused.name(), b.name());
}

namespace list_form {

using namespace domain;

// A profile with every field set: each entry list (long entries, an empty one, unicode), ids, the map
// with one pair (the runtime writes a map of more in no fixed order), icons, a lock, a session.
Profile rich_profile(int i) {
  Profile p;
  p.id = "1b4e28ba-2fa1-11d2-883f-" + std::to_string(100000000000 + i);
  p.name = "K\xc3\xa4ufe \xe2\x98\x95 " + std::to_string(i);
  p.enabled = i % 2 == 0;
  p.priority = static_cast<std::uint32_t>(i * 37);
  auto fill = [&](EntryList& list, std::string_view stem) {
    for (int j = 0; j < 3 + i % 5; ++j) list.push_back(std::string(stem) + std::to_string(j) + ".example");
    list.push_back("");
    list.push_back("\xf0\x9f\x98\x80." + std::string(stem));
    list.push_back(std::string(130 + i, 'x'));
  };
  Rules& r = p.rules;
  fill(r.blocked_apps, "app");
  fill(r.blocked_websites, "site");
  fill(r.locked_files, "/home/u/file");
  fill(r.dns_blocked_domains, "dns");
  fill(r.productive_websites, "work");
  fill(r.blocked_services, "service");
  fill(r.blocked_websites_exceptions, "allowed");
  fill(r.productive_apps, "editor");
  r.dns_remapping.emplace("from.example", "to.example");
  r.internet_blocked = true;
  r.website_block_list_ids = {"wl-1", "wl-2"};
  r.app_block_list_ids = {"al-1"};
  r.dns_block_list_ids = {"dl-1"};
  r.app_whitelist_mode = true;
  r.search_engine_url_safe = true;
  r.productive_website_block_list_ids = {"pl-1"};
  r.service_block_list_ids = {"sl-1"};
  r.blocked_app_origins = {{"app0.example", "linux", "device-1"}};
  r.blocked_app_icons = {{"app0.example", std::string("\x89PNG\0\x01", 6)}};
  r.website_icons = {{"site0.example", std::string(200, '\x7f')}};
  r.block_adult_content = true;
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"09:00", "17:00"};
  p.activation_condition = make_and({Expr(leaf), make_not(Expr(leaf))});
  CodeLock code;
  code.unlock_code = CodeShape{120, 10, 30};
  code.ends_at_unix = 1'900'000'000;
  code.emergency.count = 2;
  code.emergency.spent_ids = {"spent-1"};
  p.lock = code;
  p.sync_device_ids = {"device-1", "device-2"};
  p.youtube_suggestions_settings_json = "{\"a\":1}";
  p.reddit_distraction_settings_json = "{}";
  p.instagram_distraction_settings_json = "";
  p.youtube_channel_rules_json = "{\"mode\":\"allow\"}";
  p.require_partner_approval = true;
  p.accountability_partner_user_ids = {"partner-1"};
  p.disabled_until_unix = 1'800'000'000;
  p.session = Session{1'700'000'000, 1'700'003'600, true, Pomodoro{1500, 300}};
  p.icon = ProfileIcon{"star", "#ff0000", {"a", "b"}, "grid"};
  p.lock_payment = LockPayment{PaidFor::TurnOff, "code", 1'700'000'000, 1'700'000'600, "ab12", p.id};
  return p;
}

// Where two encodings part, or "" when they are the same bytes.
std::string where_they_differ(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes, first apart at byte " +
         std::to_string(i);
}

// The runtime's encoding of the answer, each row's message built whole.
std::string whole_encoding(const std::vector<Profile>& rows) {
  pb::ListProfilesResponse answer;
  for (const auto& p : rows) *answer.add_profiles() = encode::profile(p);
  return answer.SerializeAsString();
}

encode::ProfileListForm spliced_form(const std::vector<Profile>& rows) {
  encode::ProfileListForm form(pb::ListProfilesResponse::kProfilesFieldNumber);
  for (const auto& p : rows)
    EXPECT_TRUE(form.add(encode::profile_without_entries(p).SerializeAsString(), p.rules));
  return form;
}

// The answer written from the rows' lists is byte for byte the runtime's encoding of the whole
// messages: for no row; for rows with every field set, rows at their defaults, rows of empty lists
// and rows whose lists are all they hold; written in one part or cut in any number of places.
TEST(ProtoForm, ProfileListWrittenFromTheRowsMatchesTheMessageEncoding) {
  std::vector<Profile> rows;
  EXPECT_EQ(spliced_form(rows).write(3), "");
  for (int i = 0; i < 12; ++i) rows.push_back(rich_profile(i));
  rows.push_back(Profile{});  // every field at its default
  Profile lists_only;
  lists_only.rules.blocked_websites = {"only.example"};
  lists_only.rules.productive_apps = {""};
  rows.push_back(lists_only);
  Profile empty_lists = rich_profile(20);
  empty_lists.rules.blocked_apps.clear();
  empty_lists.rules.locked_files.clear();
  empty_lists.rules.productive_apps.clear();
  rows.push_back(empty_lists);
  Profile long_row = rich_profile(21);  // a row over 16 kB: a three-byte length
  for (int j = 0; j < 2000; ++j) long_row.rules.blocked_websites.push_back("long-" + std::to_string(j));
  rows.push_back(long_row);

  const std::string expected = whole_encoding(rows);
  const auto form = spliced_form(rows);
  EXPECT_EQ(form.size(), expected.size());
  EXPECT_EQ(form.profiles(), rows.size());
  for (std::size_t parts : {1, 2, 3, 7, 16, 100, 600})
    EXPECT_EQ(form.write(parts), expected) << parts << " parts";

  // Forms made apart and joined write what one form of all the rows writes.
  const std::vector<Profile> head(rows.begin(), rows.begin() + 5), tail(rows.begin() + 5, rows.end());
  encode::ProfileListForm joined = spliced_form(head);
  joined.append(spliced_form(tail));
  EXPECT_EQ(where_they_differ(joined.write(4), expected), "");
}

// An answer long enough to be written into large pages (about 9 MB) is the same bytes, in one part
// or in several.
TEST(ProtoForm, ProfileListOfManyMegabytesMatchesTheMessageEncoding) {
  std::vector<Profile> rows{rich_profile(1), rich_profile(2)};
  for (int j = 0; j < 300'000; ++j)
    rows[j % 2].rules.blocked_websites.push_back("site-" + std::to_string(j) + ".long-list.example");
  const std::string expected = whole_encoding(rows);
  ASSERT_GT(expected.size(), std::size_t{8} << 20);
  const auto form = spliced_form(rows);
  for (std::size_t parts : {1, 4}) EXPECT_EQ(where_they_differ(form.write(parts), expected), "") << parts;
}

// A map of several pairs comes out as the same message (its pairs in the runtime's order of the day).
TEST(ProtoForm, ProfileListWithAMapOfManyPairsReadsBackAsTheMessage) {
  Profile p = rich_profile(3);
  for (int j = 0; j < 20; ++j) p.rules.dns_remapping.emplace("from" + std::to_string(j), "to");
  pb::ListProfilesResponse answer;
  ASSERT_TRUE(answer.ParseFromString(spliced_form({p}).write(2)));
  ASSERT_EQ(answer.profiles_size(), 1);
  auto back = decode::profile(answer.profiles(0));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

// A row's bytes that are not a message's are refused, and the form stays as it was.
TEST(ProtoForm, ProfileListRefusesBytesThatAreNoMessage) {
  const Profile p = rich_profile(1);
  encode::ProfileListForm form(1);
  ASSERT_TRUE(form.add(encode::profile_without_entries(p).SerializeAsString(), p.rules));
  const std::string before = form.write();
  const std::string cut = encode::profile_without_entries(p).SerializeAsString();
  for (const std::string& bad : {cut.substr(0, cut.size() - 1), std::string("\x2a\x05\x08", 3),
                                 std::string("\x0b", 1), std::string("\x00", 1)})
    EXPECT_FALSE(form.add(bad, p.rules)) << bad.size();
  EXPECT_EQ(form.profiles(), 1u);
  EXPECT_EQ(where_they_differ(form.write(), before), "");
}

}  // namespace list_form

}  // namespace
}  // namespace vantrel_core
