// The profile handlers on a whole server over a private instance directory: a read does not wait for
// the writes in progress, and a deleted profile leaves the activity log with its history kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/profile_edits.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/server/tests/server_fixture.h"
#include "shared/types/messages/codec.h"

namespace vantrel_daemon_server {
namespace {

using namespace std::chrono_literals;
using testing::InstanceDir;

std::string create(testing::ServerFixture& f, const std::string& name) {
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_blocked_websites(name + ".example");
  auto r = f.run(f.server().create_profile({std::move(q), {}}));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message());
  return r ? r->profile().id() : std::string();
}

// A ListProfiles that waited behind the writes in progress stalled every request queued after it: a
// write batch held open stands for a write in progress.
TEST(ProfileHandlers, ListProfilesDoesNotWaitForTheWritesInProgress) {
  InstanceDir dir;
  testing::ServerFixture f("list-test");
  create(f, "one");
  std::optional<vantrel_daemon_backend::OwnWriteBatch> write_in_progress =
      vantrel_daemon_backend::OwnWriteBatch::open(f.server().backend());
  auto listed = std::async(std::launch::async, [&] { return f.run(f.server().list_profiles({{}, {}})); });
  const bool answered = listed.wait_for(5s) == std::future_status::ready;
  write_in_progress.reset();
  ASSERT_TRUE(answered) << "ListProfiles waited for a write in progress";
  auto r = listed.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->profiles_size(), 1);
}

// ListProfiles is sent in its binary form, encoded row by row: the bytes are those of the message the
// list answers, for no row, one, and rows long enough to need a two-byte length.
TEST(ProfileHandlers, TheEncodedListIsTheEncodingOfTheList) {
  InstanceDir dir;
  testing::ServerFixture f("encoded-list-test");
  auto same = [&](int rows) {
    auto message = f.run(f.server().list_profiles({{}, {}}));
    auto bytes = f.run(f.server().list_profiles_encoded({{}, {}}));
    ASSERT_TRUE(message.has_value() && bytes.has_value());
    EXPECT_EQ(message->profiles_size(), rows);
    EXPECT_EQ(*bytes, vantrel_types::protobuf_types::encode(*message));
  };
  same(0);
  create(f, "one");
  same(1);
  for (const char* name : {"two", "three-with-a-name-long-enough-for-its-row-to-pass-127-bytes"})
    create(f, name);
  same(3);
}

// A large catalog is encoded in parts on several threads: the parts join in id order, to the bytes of
// the whole list (2,500 rows: three parts, the last one shorter).
TEST(ProfileHandlers, ALargeListIsEncodedInPartsJoinedInOrder) {
  InstanceDir dir;
  vantrel_daemon_backend::storage::ProfileMap stored;
  for (int i = 0; i < 2500; ++i) {
    vantrel_core::domain::Profile p;
    p.id = "row-" + std::to_string(i);
    p.name = "Row " + std::to_string(i);
    p.rules.blocked_websites = {p.id + ".example"};
    stored.emplace(p.id, std::move(p));
  }
  ASSERT_TRUE(vantrel_daemon_backend::storage::save_profiles(stored));
  vantrel_daemon_backend::storage::reset_store_registries_for_test();
  testing::ServerFixture f("parts-test");
  auto message = f.run(f.server().list_profiles({{}, {}}));
  auto bytes = f.run(f.server().list_profiles_encoded({{}, {}}));
  ASSERT_TRUE(message.has_value() && bytes.has_value());
  ASSERT_EQ(message->profiles_size(), 2500);
  EXPECT_EQ(*bytes, vantrel_types::protobuf_types::encode(*message));
}

// A row with every field a profile stores set: each entry list (an empty entry, unicode, long
// entries), ids, one DNS pair (the runtime writes a map of more in no fixed order), icons, a lock, a
// session, and blocked applications the catalog knows among those it does not.
vantrel_core::domain::Profile rich_row(int i, int entries) {
  using namespace vantrel_core::domain;
  Profile p;
  p.id = "rich-" + std::to_string(1000 + i);
  p.name = "K\xc3\xa4ufe \xe2\x98\x95 " + std::to_string(i);
  p.enabled = i % 2 == 0;
  p.priority = static_cast<std::uint32_t>(i);
  auto fill = [&](EntryList& list, std::string_view stem, int count) {
    for (int j = 0; j < count; ++j) list.push_back(std::string(stem) + std::to_string(j) + ".example");
    list.push_back("");
    list.push_back("\xf0\x9f\x98\x80." + std::string(stem));
    list.push_back(std::string(200, 'x'));
  };
  Rules& r = p.rules;
  fill(r.blocked_websites, "site", entries);
  fill(r.locked_files, "/home/u/file", 3);
  fill(r.dns_blocked_domains, "dns", 3);
  fill(r.productive_websites, "work", 3);
  fill(r.blocked_services, "service", 3);
  fill(r.blocked_websites_exceptions, "allowed", 3);
  fill(r.productive_apps, "editor", 3);
  r.blocked_apps = {"com.reddit.Reddit", "org.unknown.App", "com.reddit.Reddit"};
  r.dns_remapping.emplace("from.example", "to.example");
  r.internet_blocked = true;
  r.website_block_list_ids = {"wl-1"};
  r.app_block_list_ids = {"al-1"};
  r.dns_block_list_ids = {"dl-1"};
  r.search_engine_url_safe = true;
  r.productive_website_block_list_ids = {"pl-1"};
  r.service_block_list_ids = {"sl-1"};
  r.blocked_app_origins = {{"com.reddit.Reddit", "linux", "device-1"}};
  r.blocked_app_icons = {{"com.reddit.Reddit", std::string("\x89PNG\0\x01", 6)}};
  r.website_icons = {{"site0.example", std::string(200, '\x7f')}};
  r.block_adult_content = true;
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"03:00", "03:01"};
  p.activation_condition = make_and({Expr(leaf), make_not(Expr(leaf))});
  PasswordLock lock;
  lock.password = "correct horse";
  p.lock = lock;
  p.sync_device_ids = {"device-1", "device-2"};
  p.youtube_suggestions_settings_json = "{\"a\":1}";
  p.reddit_distraction_settings_json = "{}";
  p.instagram_distraction_settings_json = "{\"b\":2}";
  p.youtube_channel_rules_json = "{\"mode\":\"allow\"}";
  p.require_partner_approval = true;
  p.accountability_partner_user_ids = {"partner-1"};
  p.disabled_until_unix = 1'800'000'000;
  p.session = Session{1'700'000'000, 1'700'003'600, true, Pomodoro{1500, 300}};
  p.icon = ProfileIcon{"star", "#ff0000", {"a", "b"}, "grid"};
  p.lock_payment = LockPayment{PaidFor::TurnOff, "code", 1'700'000'000, 1'700'000'600, "ab12", p.id};
  return p;
}

// The list answer written from the rows' own lists is, byte for byte, the encoding of the list of
// read forms: rows with every field set (and their resolved applications), a row at its defaults, a
// row of empty lists; a catalog large enough to be prepared and written in parts on several threads
// (megabytes of entries, tens of thousands of catalog look-ups).
TEST(ProfileHandlers, TheListWrittenFromTheRowsIsTheEncodingOfTheReadForms) {
  InstanceDir dir;
  vantrel_daemon_backend::storage::ProfileMap stored;
  for (int i = 0; i < 30; ++i) {
    auto p = rich_row(i, 5000);
    stored.emplace(p.id, std::move(p));
  }
  vantrel_core::domain::Profile bare;
  bare.id = "bare";
  bare.activation_condition = rich_row(0, 0).activation_condition;
  stored.emplace(bare.id, bare);
  auto empty_lists = rich_row(99, 0);
  empty_lists.rules.blocked_apps.clear();
  empty_lists.rules.locked_files.clear();
  empty_lists.rules.productive_apps.clear();
  stored.emplace(empty_lists.id, std::move(empty_lists));
  auto many_apps = rich_row(100, 10);
  for (int j = 0; j < 20'000; ++j)
    many_apps.rules.blocked_apps.push_back(j % 2 ? "com.reddit.Reddit" : "org.x");
  stored.emplace(many_apps.id, std::move(many_apps));
  ASSERT_TRUE(vantrel_daemon_backend::storage::save_profiles(stored));
  vantrel_daemon_backend::storage::reset_store_registries_for_test();
  testing::ServerFixture f("rich-list-test");
  auto message = f.run(f.server().list_profiles({{}, {}}));
  auto bytes = f.run(f.server().list_profiles_encoded({{}, {}}));
  ASSERT_TRUE(message.has_value() && bytes.has_value());
  ASSERT_EQ(message->profiles_size(), 33);
  EXPECT_GT(bytes->size(), std::size_t{3} << 20);
  int resolved = 0;
  for (const auto& p : message->profiles()) resolved += p.resolved_app_services_size();
  EXPECT_GT(resolved, 10'000);
  const std::string expected = vantrel_types::protobuf_types::encode(*message);
  std::size_t apart = 0;
  while (apart < bytes->size() && apart < expected.size() && (*bytes)[apart] == expected[apart]) ++apart;
  EXPECT_TRUE(*bytes == expected) << bytes->size() << " and " << expected.size() << " bytes, apart at "
                                  << apart;
}

// The activity log forgets a deleted profile's live entry and totals (which it kept for ever, so the
// file grew with every profile ever created); its runs and day totals stay until they age out.
TEST(ProfileHandlers, ADeletedProfileLeavesTheActivityLogButNotItsHistory) {
  InstanceDir dir;
  testing::ServerFixture f("activity-test");
  const std::string kept = create(f, "kept");
  const std::string gone = create(f, "gone");
  pb::SetProfileEnabledRequest on;
  on.set_id(gone);
  on.set_enabled(true);
  ASSERT_TRUE(f.run(f.server().set_profile_enabled({on, {}})).has_value());
  {
    const auto inner = f.server().activity_log()->inner_copy();
    ASSERT_TRUE(inner.live.contains(gone));
    ASSERT_TRUE(inner.lifetime.contains(gone));
  }
  pb::DeleteProfileRequest q;
  q.set_id(gone);
  ASSERT_TRUE(f.run(f.server().delete_profile({q, {}})).has_value());

  const auto inner = f.server().activity_log()->inner_copy();
  EXPECT_FALSE(inner.live.contains(gone));
  EXPECT_FALSE(inner.lifetime.contains(gone));
  EXPECT_TRUE(inner.live.contains(kept));
  EXPECT_TRUE(inner.lifetime.contains(kept));
  // The run it had while on is kept, closed where the profile went.
  bool run_kept = false;
  for (const auto& run : inner.runs)
    if (run.profile_id == gone) run_kept = run_kept || run.end_unix_ms.has_value();
  EXPECT_TRUE(run_kept);
  // And the file says the same.
  f.server().activity_log()->flush();
  auto stored = vantrel_daemon_backend::profile_activity::ProfileActivityLog::decode([&] {
    std::ifstream in(dir.data("profile_activity.json"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }());
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->lifetime.contains(gone));
  EXPECT_TRUE(stored->lifetime.contains(kept));
}

// Entries are kept as they were written, but one that can be no name or pattern (a NUL, a control
// character inside it, more than 2 MiB) is refused when it comes in, by a profile's rules and by a
// block list alike, naming the entry; programs and files may hold any byte but NUL. What is kept
// is read back as it was written after a restart.
TEST(ProfileHandlers, AnEntryThatCanBeNoNameOrPatternIsRefusedAndTheRestAreKeptAsWritten) {
  InstanceDir dir;
  constexpr std::size_t kMax = 2'097'152;
  struct Case {
    const char* name;
    std::string entry;
    bool program = false;  // an application entry
    std::string why;       // empty: kept as written
  };
  const std::vector<Case> cases = {
      {"spaces and capitals", " EXAMPLE.Com ", false, ""},
      {"a line feed at the end", "example.com\n", false, "holds a control character"},
      {"a tab at the start", "\texample.com", false, "holds a control character"},
      {"at the length limit", std::string(kMax, 'a'), false, ""},
      {"a NUL", std::string("exam\0ple.com", 12), false, "holds a NUL byte"},
      {"a control character", "exa\x01mple.com", false, "holds a control character"},
      {"two lines", "a.example\nb.example", false, "holds a control character"},
      {"a DEL", "a.example\x7f", false, "holds a control character"},
      {"one byte over the limit", std::string(kMax + 1, 'a'), false, "is longer than 2097152 bytes"},
      {"3 MB", std::string(3'000'000, 'a'), false, "is longer than 2097152 bytes"},
      {"a program with a control character", "/opt/odd\x01name/bin/tool", true, ""},
      {"a program with a NUL", std::string("/opt/a\0b", 8), true, "holds a NUL byte"},
  };
  std::vector<std::pair<std::string, std::string>> kept_lists;     // id, entry
  std::vector<std::pair<std::string, std::string>> kept_profiles;  // id, entry
  {
    testing::ServerFixture f("entries-test");
    pb::CreateBlockListRequest seed;
    seed.set_name("seed");
    seed.set_kind(pb::BlockListKind(1));
    auto seeded = f.run(f.server().create_block_list({seed, {}}));
    ASSERT_TRUE(seeded) << seeded.error().error_message();
    pb::GetProfileRequest get_seed;
    get_seed.set_id(create(f, "seed"));
    auto seed_profile = f.run(f.server().get_profile({get_seed, {}}));
    ASSERT_TRUE(seed_profile);
    const pb::Profile base = seed_profile->profile();  // each edit starts from it
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string field = c.program ? "blocked_apps" : "dns_blocked_domains";
      auto expect = [&](auto reply, const std::string& prefix) {
        if (c.why.empty()) {
          EXPECT_TRUE(reply.has_value()) << reply.error().error_message().substr(0, 200);
        } else {
          EXPECT_FALSE(reply.has_value());
          if (!reply) {
            EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(reply.error().error_message(), prefix + " " + c.why);
          }
        }
        return reply;
      };
      pb::CreateBlockListRequest list;
      list.set_name("list");
      list.set_kind(pb::BlockListKind(c.program ? 2 : 3));
      list.add_entries("fine.example");
      list.add_entries(c.entry);
      auto created =
          expect(f.run(f.server().create_block_list({list, {}})), "CreateBlockListRequest.entries[1]");
      if (created) kept_lists.emplace_back(created->list().id(), c.entry);

      pb::UpdateBlockListRequest update;
      *update.mutable_list() = seeded->list();
      update.mutable_list()->set_kind(pb::BlockListKind(c.program ? 2 : 3));
      update.mutable_list()->add_entries(c.entry);
      expect(f.run(f.server().update_block_list({update, {}})), "BlockList.entries[0]");

      pb::CreateProfileRequest profile;
      profile.set_name("p");
      if (c.program)
        profile.mutable_rules()->add_blocked_apps(c.entry);
      else
        profile.mutable_rules()->add_dns_blocked_domains(c.entry);
      auto made = expect(f.run(f.server().create_profile({profile, {}})), "Rules." + field + "[0]");
      if (made) kept_profiles.emplace_back(made->profile().id(), c.entry);

      pb::UpdateProfileRequest edit;
      *edit.mutable_profile() = base;
      edit.mutable_profile()->mutable_rules()->add_blocked_websites("second.example");
      edit.mutable_profile()->mutable_rules()->add_blocked_websites(c.program ? "third.example" : c.entry);
      if (c.program) edit.mutable_profile()->mutable_rules()->add_productive_apps(c.entry);
      expect(f.run(f.server().update_profile({edit, {}})),
             c.program ? "Rules.productive_apps[0]" : "Rules.blocked_websites[2]");
    }
  }
  // What was kept reads back as it was written.
  testing::ServerFixture again("entries-test-again");
  for (const auto& [id, entry] : kept_lists) {
    pb::GetBlockListRequest get;
    get.set_id(id);
    auto list = again.run(again.server().get_block_list({get, {}}));
    ASSERT_TRUE(list) << list.error().error_message();
    ASSERT_EQ(list->list().entries_size(), 2);
    EXPECT_EQ(list->list().entries(1), entry);
  }
  for (const auto& [id, entry] : kept_profiles) {
    pb::GetProfileRequest get;
    get.set_id(id);
    auto profile = again.run(again.server().get_profile({get, {}}));
    ASSERT_TRUE(profile) << profile.error().error_message();
    const auto& rules = profile->profile().rules();
    const auto& field = rules.blocked_apps_size() ? rules.blocked_apps() : rules.dns_blocked_domains();
    ASSERT_EQ(field.size(), 1);
    EXPECT_EQ(field[0], entry);
  }
  EXPECT_EQ(kept_lists.size(), 3u);
  EXPECT_EQ(kept_profiles.size(), 3u);
}

// A NUL byte in a profile's or a block list's name, or in a block-list id of the rules, is refused
// when it comes in, naming the field; a profile stored with one before still loads and reads back.
TEST(ProfileHandlers, ANulInANameOrABlockListIdIsRefusedAndWhatWasStoredStillLoads) {
  InstanceDir dir;
  const std::string nul_name("work\0out", 8);
  std::string stored_id;
  {
    testing::ServerFixture f("names-test");
    pb::CreateBlockListRequest seed;
    seed.set_name("seed");
    seed.set_kind(pb::BlockListKind(1));
    auto seeded = f.run(f.server().create_block_list({seed, {}}));
    ASSERT_TRUE(seeded) << seeded.error().error_message();
    pb::GetProfileRequest get_base;
    get_base.set_id(create(f, "base"));
    auto base = f.run(f.server().get_profile({get_base, {}}));
    ASSERT_TRUE(base);
    auto refused = [](const auto& reply, const std::string& text) {
      ASSERT_FALSE(reply.has_value()) << text;
      EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(reply.error().error_message(), text);
    };
    {
      pb::CreateProfileRequest q;
      q.set_name(nul_name);
      q.mutable_rules();
      refused(f.run(f.server().create_profile({q, {}})), "CreateProfileRequest.name holds a NUL byte");
      q.set_name("fine");
      q.mutable_rules()->add_website_block_list_ids(seeded->list().id());
      q.mutable_rules()->add_dns_block_list_ids(std::string("li\0st", 6));
      refused(f.run(f.server().create_profile({q, {}})), "Rules.dns_block_list_ids[0] holds a NUL byte");
    }
    {
      pb::UpdateProfileRequest q;
      *q.mutable_profile() = base->profile();
      q.mutable_profile()->set_name(nul_name);
      refused(f.run(f.server().update_profile({q, {}})), "Profile.name holds a NUL byte");
      *q.mutable_profile() = base->profile();
      q.mutable_profile()->mutable_rules()->add_service_block_list_ids(std::string("\0", 1));
      refused(f.run(f.server().update_profile({q, {}})), "Rules.service_block_list_ids[0] holds a NUL byte");
    }
    {
      pb::CreateBlockListRequest q;
      q.set_name(nul_name);
      q.set_kind(pb::BlockListKind(3));
      refused(f.run(f.server().create_block_list({q, {}})), "CreateBlockListRequest.name holds a NUL byte");
      pb::UpdateBlockListRequest u;
      *u.mutable_list() = seeded->list();
      u.mutable_list()->set_name(nul_name);
      refused(f.run(f.server().update_block_list({u, {}})), "BlockList.name holds a NUL byte");
    }
    // Nothing refused was stored: the base profile and the seed list are as they were.
    auto again = f.run(f.server().get_profile({get_base, {}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->profile().name(), "base");
    EXPECT_EQ(again->profile().rules().service_block_list_ids_size(), 0);

    // A profile an older build stored with such a name.
    vantrel_core::domain::Profile old;
    old.id = "stored-by-an-older-build";
    old.name = nul_name;
    old.activation_condition = vantrel_daemon_backend::lock_policy::default_always_active_activation();
    old.rules.blocked_websites = {"news.example"};
    auto made = vantrel_daemon_backend::ProfileEdits(f.server().backend()).create(old);
    ASSERT_TRUE(made);
    stored_id = made->stored->id;
  }
  testing::ServerFixture again("names-test-again");
  pb::GetProfileRequest get;
  get.set_id(stored_id);
  auto loaded = again.run(again.server().get_profile({get, {}}));
  ASSERT_TRUE(loaded) << loaded.error().error_message();
  EXPECT_EQ(loaded->profile().name(), nul_name);
  EXPECT_EQ(loaded->profile().rules().blocked_websites_size(), 1);
}

// Control characters and overlong texts are refused as a NUL is, in every name and every id a
// profile or a list stores, naming the field; the bounds (1024 bytes for a name, 256 for an id) are
// taken at the bound and refused one byte past it. Nothing refused is stored.
TEST(ProfileHandlers, ControlCharactersAndOverlongNamesAndIdsAreRefusedAndNothingIsStored) {
  InstanceDir dir;
  testing::ServerFixture f("odd-names-test");
  pb::CreateBlockListRequest seed;
  seed.set_name("seed");
  seed.set_kind(pb::BlockListKind(1));
  auto seeded = f.run(f.server().create_block_list({seed, {}}));
  ASSERT_TRUE(seeded) << seeded.error().error_message();
  pb::GetProfileRequest get_base;
  get_base.set_id(create(f, "base"));
  auto base = f.run(f.server().get_profile({get_base, {}}));
  ASSERT_TRUE(base);

  // Where a text goes, set on a fresh request of each of the four writes.
  enum class Write { CreateProfile, UpdateProfile, CreateList, UpdateList };
  struct Place {
    Write write;
    std::string field;  // as the refusal names it, without the text's own index
    std::function<void(pb::CreateProfileRequest&, pb::Profile&, std::string&, const std::string&)> set;
  };
  auto rules_id = [](auto add) {
    return [add](pb::CreateProfileRequest& c, pb::Profile& p, std::string&, const std::string& t) {
      add(*c.mutable_rules(), t);
      add(*p.mutable_rules(), t);
    };
  };
  const std::vector<Place> places = {
      {Write::CreateProfile, "CreateProfileRequest.name",
       [](auto& c, auto&, auto&, const std::string& t) { c.set_name(t); }},
      {Write::UpdateProfile, "Profile.name",
       [](auto&, auto& p, auto&, const std::string& t) { p.set_name(t); }},
      {Write::CreateProfile, "Rules.website_block_list_ids[0]",
       rules_id([](pb::Rules& r, const std::string& t) { r.add_website_block_list_ids(t); })},
      {Write::UpdateProfile, "Rules.app_block_list_ids[0]",
       rules_id([](pb::Rules& r, const std::string& t) { r.add_app_block_list_ids(t); })},
      {Write::CreateProfile, "CreateProfileRequest.sync_device_ids[1]",
       [](auto& c, auto&, auto&, const std::string& t) {
         c.add_sync_device_ids("device-1");
         c.add_sync_device_ids(t);
       }},
      {Write::UpdateProfile, "Profile.sync_device_ids[0]",
       [](auto&, auto& p, auto&, const std::string& t) { p.add_sync_device_ids(t); }},
      {Write::CreateProfile, "CreateProfileRequest.accountability_partner_user_ids[0]",
       [](auto& c, auto&, auto&, const std::string& t) { c.add_accountability_partner_user_ids(t); }},
      {Write::UpdateProfile, "Profile.accountability_partner_user_ids[0]",
       [](auto&, auto& p, auto&, const std::string& t) { p.add_accountability_partner_user_ids(t); }},
      {Write::CreateList, "CreateBlockListRequest.name",
       [](auto&, auto&, std::string& name, const std::string& t) { name = t; }},
      {Write::UpdateList, "BlockList.name",
       [](auto&, auto&, std::string& name, const std::string& t) { name = t; }},
  };
  struct Text {
    std::string name;
    std::string text;  // for a name; an id is its first 257 bytes when longer
    std::string why;   // empty: taken
  };
  const std::vector<Text> texts = {
      {"0x01", "work\x01out", "holds a control character"},
      {"a tab", "work\tout", "holds a control character"},
      {"a trailing newline", "workout\n", "holds a control character"},
      {"DEL", "work\x7fout", "holds a control character"},
      {"a NUL", std::string("work\0out", 8), "holds a NUL byte"},
      {"3 MiB", std::string(3 * 1024 * 1024, 'n'), "is longer than"},
      {"a name of 1024 bytes, an id of 256", std::string(1024, 'n'), ""},
      {"a name of 1025 bytes, an id of 257", std::string(1025, 'n'), "is longer than"},
      {"non-ASCII letters and a blank inside", "Fokus \xc3\xa9t\xc3\xa9", ""},
  };
  auto count_lists = [&] {
    auto lists = f.run(f.server().list_block_lists({{}, {}}));
    return lists ? lists->lists_size() : -1;
  };
  const std::size_t profiles_before = f.server().backend().get_all_profiles().size();
  const int lists_before = count_lists();
  for (const auto& place : places) {
    const bool is_id = place.field.find("_ids[") != std::string::npos;
    for (const auto& t : texts) {
      SCOPED_TRACE(place.field + ", " + t.name);
      std::string text = t.text;
      if (is_id && text.size() > 256) text.resize(t.text.size() == 1024 ? 256 : 257);
      // A new list's name is trimmed of white space first: a trailing line break is not stored.
      const bool taken =
          t.why.empty() || (place.write == Write::CreateList && t.name == std::string("a trailing newline"));
      const std::string bound = is_id ? "256" : "1024";
      pb::CreateProfileRequest c;
      c.set_name("fine");
      c.mutable_rules();
      pb::Profile p = base->profile();
      std::string list_name = "fine list";
      place.set(c, p, list_name, text);
      grpc::Status refusal;
      bool ok = false;
      // A write's answer: its refusal, or, when it was taken, the write undone by `undo`.
      auto answer = [&](auto r, auto undo) {
        ok = r.has_value();
        if (ok)
          undo(*r);
        else
          refusal = r.error();
      };
      switch (place.write) {
        case Write::CreateProfile:
          answer(f.run(f.server().create_profile({c, {}})), [&](const auto& created) {
            pb::DeleteProfileRequest d;
            d.set_id(created.profile().id());
            ASSERT_TRUE(f.run(f.server().delete_profile({d, {}})));
          });
          break;
        case Write::UpdateProfile: {
          pb::UpdateProfileRequest q;
          *q.mutable_profile() = p;
          answer(f.run(f.server().update_profile({q, {}})), [&](const auto&) {
            pb::UpdateProfileRequest back;
            *back.mutable_profile() = base->profile();
            ASSERT_TRUE(f.run(f.server().update_profile({back, {}})));
          });
          break;
        }
        case Write::CreateList: {
          pb::CreateBlockListRequest q;
          q.set_name(list_name);
          q.set_kind(pb::BlockListKind(1));
          answer(f.run(f.server().create_block_list({q, {}})), [&](const auto& created) {
            pb::DeleteBlockListRequest d;
            d.set_id(created.list().id());
            ASSERT_TRUE(f.run(f.server().delete_block_list({d, {}})));
          });
          break;
        }
        case Write::UpdateList: {
          pb::UpdateBlockListRequest q;
          *q.mutable_list() = seeded->list();
          q.mutable_list()->set_name(list_name);
          answer(f.run(f.server().update_block_list({q, {}})), [&](const auto&) {
            *q.mutable_list() = seeded->list();
            ASSERT_TRUE(f.run(f.server().update_block_list({q, {}})));
          });
          break;
        }
      }
      // A write that could not be undone leaves the next cases nothing sound to start from.
      if (::testing::Test::HasFatalFailure()) return;
      if (taken) {
        EXPECT_TRUE(ok) << refusal.error_message();
        continue;
      }
      ASSERT_FALSE(ok);
      EXPECT_EQ(refusal.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      std::string expected = place.field + " " + t.why;
      if (t.why == "is longer than") expected += " " + bound + " bytes";
      EXPECT_EQ(refusal.error_message(), expected);
    }
  }
  // Nothing refused was stored: the base profile and the seed list are as they were, and no row was
  // added.
  auto again = f.run(f.server().get_profile({get_base, {}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(vantrel_types::protobuf_types::encode(again->profile()),
            vantrel_types::protobuf_types::encode(base->profile()));
  EXPECT_EQ(f.server().backend().get_all_profiles().size(), profiles_before);
  EXPECT_EQ(count_lists(), lists_before);
  pb::GetBlockListRequest get_seed;
  get_seed.set_id(seeded->list().id());
  auto seed_now = f.run(f.server().get_block_list({get_seed, {}}));
  ASSERT_TRUE(seed_now);
  EXPECT_EQ(seed_now->list().name(), "seed");
}

// A profile created without an activation condition gets this one.
TEST(DefaultActivation, IsOneWindowFromMidnightTo2359) {
  auto expr = vantrel_daemon_backend::lock_policy::default_always_active_activation();
  const auto* c = std::get_if<vantrel_core::domain::Condition>(&expr.kind);
  ASSERT_NE(c, nullptr);
  const auto* w = std::get_if<vantrel_core::domain::TimeWindowCondition>(&c->config);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->start_time, "00:00");
  EXPECT_EQ(w->end_time, "23:59");
}

}  // namespace
}  // namespace vantrel_daemon_server
