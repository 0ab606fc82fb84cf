// Every older schema version the stores know, read by the current build.
#include "shared/daemon_shared/migration.h"

#include <gmock/gmock.h>

#include "core/json_form.h"
#include "daemon/backend/activity/block_log.h"
#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/backend/storage/block_strictness.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/store_migrations.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;
namespace migration = vantrel_daemon_shared::migration;

class Migrations : public StoreTest {};

Json migrated_profiles(std::string_view text) {
  auto v = migration::load_migrated(text, profile_steps());
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message());
  return v ? *v : Json();
}

std::string row(std::string_view id, std::string_view activation) {
  return R"({"id": ")" + std::string(id) + R"(", "name": "n", "enabled": true, "priority": 1, "rules": {},
    "activation_condition": )" +
         std::string(activation) + R"(, "lock": null})";
}

TEST_F(Migrations, ProfilesFromEveryOlderVersion) {
  // Version 0 as a bare array: wrapped, then stamped 2 and 3.
  auto v0 = migrated_profiles("[" + row("a", R"({"and": {"expressions": []}})") + "]");
  EXPECT_EQ(v0["schema_version"], 3);
  ASSERT_TRUE(v0["profiles"].is_array());
  EXPECT_EQ(v0["profiles"][0]["id"], "a");

  // Version 0 already an object: not wrapped, still stamped by the later steps.
  auto v0_object = migrated_profiles(R"({"profiles": []})");
  EXPECT_EQ(v0_object, Json({{"profiles", Json::array()}, {"schema_version", 3}}));

  // Version 1: a single-BSSID leaf nested in "not" inside "and" becomes an unnamed on-network leaf;
  // a leaf whose config type is "bssid" is retired whatever the condition type says.
  auto v1 = migrated_profiles(
      R"({"schema_version": 1, "profiles": [)" +
      row("a",
          R"({"and": {"expressions": [{"not": {"condition": {"type": "connected_to_wifi_bssid", "config": {"type": "bssid", "bssid": "aa:bb"}}}},
                                                                   {"condition": {"type": "something", "config": {"type": "bssid", "bssid": "cc"}}}]}})") +
      "]}");
  const Json& exprs = v1["profiles"][0]["activation_condition"]["and"]["expressions"];
  const Json retired = {{"type", "on_network"}, {"nickname", "Wi-Fi network"}};
  EXPECT_EQ(exprs[0]["not"]["condition"]["type"], "on_network");
  EXPECT_EQ(exprs[0]["not"]["condition"]["config"], retired);
  EXPECT_EQ(exprs[1]["condition"]["config"], retired);
  EXPECT_EQ(v1["schema_version"], 3);

  // Version 2: gateway-hash leaves lose the hash; a blank nickname becomes the default, a real one
  // stays, and a leaf that already has BSSID hashes is left untouched.
  auto v2 = migrated_profiles(R"({"schema_version": 2, "profiles": [)" + row("a", R"({"or": {"expressions": [
        {"condition": {"type": "on_network", "config": {"type": "on_network", "network_hash": "ff", "nickname": "   "}}},
        {"condition": {"type": "on_network", "config": {"type": "on_network", "networkHash": "ff", "hasNetworkHash": true, "nickname": "Home"}}},
        {"condition": {"type": "on_network", "config": {"type": "on_network", "network_hash": "ff", "bssid_hashes": []}}}]}})") +
                              "]}");
  const Json& leaves = v2["profiles"][0]["activation_condition"]["or"]["expressions"];
  EXPECT_EQ(leaves[0]["condition"]["config"], Json({{"type", "on_network"}, {"nickname", "Wi-Fi network"}}));
  EXPECT_EQ(leaves[1]["condition"]["config"], Json({{"type", "on_network"}, {"nickname", "Home"}}));
  EXPECT_TRUE(leaves[2]["condition"]["config"].contains("network_hash"));
}

TEST_F(Migrations, ABareArrayStoreLoadsAndIsRewrittenAsTheCurrentVersion) {
  ProfileMap m;
  m.emplace("a", sample_profile("a"));
  Json bare = Json::array();
  bare.push_back(vantrel_core::json_form::profile_to_json(m.at("a")));
  const std::string old_text = bare.dump();
  write(file("profiles.json"), old_text);
  auto loaded = load_profiles();
  EXPECT_FALSE(loaded.degraded);
  EXPECT_EQ(loaded.profiles, m);
  ASSERT_TRUE(save_profiles(loaded.profiles).has_value());
  EXPECT_THAT(read(file("profiles.json")), ::testing::HasSubstr("\"schema_version\": 3"));
  EXPECT_EQ(read(file("profiles.json.bak")), old_text);  // the verified old file is the backup
}

TEST_F(Migrations, BlockListsFromVersionZero) {
  auto v = migration::load_migrated(R"([{"id":"x","name":"X","kind":"dns","entries":["a.example"]}])",
                                    block_list_steps());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["schema_version"], 1);
  // A version-0 object keeps no version after its step and still loads.
  auto obj = migration::load_migrated(R"({"block_lists":[]})", block_list_steps());
  ASSERT_TRUE(obj.has_value());
  EXPECT_FALSE(obj->contains("schema_version"));
  EXPECT_TRUE(try_parse_block_lists_doc(R"({"block_lists":[]})").has_value());

  write(file("block_lists.json"), R"([{"id":"mine","name":"Mine","kind":"dns","entries":["a.example"]}])");
  auto loaded = load_block_lists();
  EXPECT_FALSE(loaded.degraded);
  ASSERT_TRUE(loaded.lists.contains("mine"));
  EXPECT_THAT(read(file("block_lists.json")), ::testing::StartsWith("{\"schema_version\":1,"));
}

TEST_F(Migrations, BlockStrictnessFromVersionsZeroAndOne) {
  using namespace block_strictness;
  struct Case {
    const char* text;
    BlockStrictnessPreferences want;
  } cases[] = {
      // Version 0: both steps run, closing unprotected browsers becomes opt-in.
      {R"({"block_unsupported_browsers": true})", {false, 60, false, true}},
      {R"({"schema_version": 1, "block_unsupported_browsers": true, "extension_reenable_seconds": 30})",
       {false, 30, false, true}},
      {R"({"schema_version": 2, "block_unsupported_browsers": true})", {true, 60, false, true}},
      {R"({})", {false, 60, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(file("block_strictness.json"), c.text);
    auto got = load_block_strictness_preferences();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  ASSERT_TRUE(save_block_strictness_preferences({true, 30, true, false}).has_value());
  EXPECT_THAT(read(file("block_strictness.json")), ::testing::HasSubstr("\"schema_version\": 2"));
  EXPECT_EQ(*load_block_strictness_preferences(), (BlockStrictnessPreferences{true, 30, true, false}));
  write(file("block_strictness.json"), R"({"schema_version": 3})");
  auto newer = load_block_strictness_preferences();
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().message, "stored schema_version 3 is newer than supported 2");
}

TEST_F(Migrations, VersionOneStoresFromVersionZero) {
  write(file("vantrel_local_dirty.json"), R"({"profiles": ["b", "a", "a"], "block_lists": ["x"]})");
  EXPECT_EQ(load_local_dirty(), (LocalDirtyState{{"x"}, {"a", "b"}}));
  write(file("control_dns.json"), R"({"enabled": true, "backup": {"services": {"Wi-Fi": ["192.0.2.1"]}}})");
  auto dns = load_control_dns_state();
  ASSERT_TRUE(dns.has_value()) << dns.error().message;
  EXPECT_TRUE(dns->enabled);
  EXPECT_EQ(dns->backup.services.at("Wi-Fi"), std::vector<std::string>{"192.0.2.1"});
  write(file("notification_prefs.json"), R"({"show_app_blocked": false})");
  EXPECT_FALSE(notification_prefs::app_blocked_notice_wanted());
}

TEST_F(Migrations, HistoryFilesFromVersionZero) {
  auto blocks =
      block_log::BlockLog::decode(R"({"recent": [{"kind": "app", "target": "game", "unix_ms": 5}]})");
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->recent.size(), 1u);
  EXPECT_NE(block_log::BlockLog::render(*blocks).find("\"schema_version\":1"), std::string::npos);
  auto activity = profile_activity::ProfileActivityLog::decode(R"({"lifetime": {"p": {"name": "x"}}})");
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(activity->lifetime.at("p").name, "x");
  EXPECT_FALSE(profile_activity::ProfileActivityLog::decode(R"({"schema_version": 2})").has_value());
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
