#include "daemon/backend/storage/pref_stores.h"

#include <gmock/gmock.h>

#include <thread>

#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/backend/storage/block_strictness.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

class PrefStores : public StoreTest {
 protected:
  int unreadable_copies(std::string_view name) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().rfind(std::string(name) + ".unreadable-", 0) == 0) ++n;
    return n;
  }
};

TEST_F(PrefStores, AbsentFilesGiveTheDefaults) {
  EXPECT_EQ(load_local_dirty(), LocalDirtyState{});
  EXPECT_TRUE(load_captured_networks().networks.empty());
  EXPECT_EQ(*load_control_dns_state(), ControlDnsState{});
  EXPECT_EQ(*block_strictness::load_block_strictness_preferences(),
            block_strictness::BlockStrictnessPreferences{});
  EXPECT_TRUE(notification_prefs::load_notification_preferences()->show_app_blocked);
  write(file("notification_prefs.json"), "{}");
  EXPECT_TRUE(notification_prefs::app_blocked_notice_wanted());
}

TEST_F(PrefStores, SavesAreOwnerOnlyPrettyAndSorted) {
  ASSERT_TRUE(save_control_dns_state({true, {{{"Wi-Fi", {"192.0.2.1", "192.0.2.2"}}}}}).has_value());
  const auto text = read(file("control_dns.json"));
  EXPECT_EQ(text.rfind("{\n  \"backup\": {\n    \"services\": {", 0), 0u) << text;
  EXPECT_NE(text.find("\"enabled\": true,\n  \"schema_version\": 1\n}"), std::string::npos) << text;
  EXPECT_EQ(mode_of(file("control_dns.json")), 0600u);
  EXPECT_FALSE(fs::exists(file("control_dns.json.tmp")));
  EXPECT_EQ(*load_control_dns_state(), (ControlDnsState{true, {{{"Wi-Fi", {"192.0.2.1", "192.0.2.2"}}}}}));
  ASSERT_TRUE(save_local_dirty({{"l"}, {"p", std::string(kDegradedLockdownId)}}).has_value());
  EXPECT_EQ(load_local_dirty(), (LocalDirtyState{{"l"}, {"p"}}));  // the reserved id is never written
}

TEST_F(PrefStores, ControlDnsRequiresEnabled) {
  write(file("control_dns.json"), R"({"schema_version": 1, "backup": {"services": {}}})");
  auto r = load_control_dns_state();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "migrated document did not deserialize: missing field `enabled`");
}

TEST_F(PrefStores, AnUnreadableStoreIsKeptBeforeAnySaveReplacesIt) {
  // The resolvers saved before a takeover must survive a damaged file: the copy keeps them.
  const std::string damaged = R"({"enabled": true, "backup": {"services": {"Wi-Fi": ["192.0.2.1"]}}, )";
  write(file("control_dns.json"), damaged);
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "error");
  EXPECT_FALSE(load_control_dns_state().has_value());
  EXPECT_FALSE(load_control_dns_state().has_value());  // the same file is copied once
  vantrel_types::logging::testing::uninstall();
  ASSERT_EQ(unreadable_copies("control_dns.json"), 1);
  ASSERT_FALSE(lines.lines.empty());
  EXPECT_THAT(lines.lines[0], ::testing::HasSubstr("fail-closed: control_dns.json"));
  ASSERT_TRUE(save_control_dns_state({}).has_value());
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().rfind("control_dns.json.unreadable-", 0) == 0) {
      EXPECT_EQ(read(e.path()), damaged);
      EXPECT_EQ(mode_of(e.path()), 0600u);
    }
}

TEST_F(PrefStores, UnreadableStrictnessNeverLoosensWhileLocked) {
  write(file("block_strictness.json"), "{not json");
  EXPECT_EQ(block_strictness::start_up_preferences(true), block_strictness::strictest());
  EXPECT_EQ(block_strictness::start_up_preferences(false), block_strictness::BlockStrictnessPreferences{});
  // An absent file is not a damaged one: the defaults either way.
  fs::remove(file("block_strictness.json"));
  EXPECT_EQ(block_strictness::start_up_preferences(true), block_strictness::BlockStrictnessPreferences{});
}

TEST_F(PrefStores, LooseningChecks) {
  using namespace block_strictness;
  BlockStrictnessPreferences proposed;
  proposed.extension_reenable_seconds = 61;
  proposed.require_incognito_access = false;
  const auto keys = loosened_by(BlockStrictnessPreferences{}, proposed);
  EXPECT_EQ(keys, (std::vector<std::string>{"require_incognito_access", "extension_reenable_seconds"}));
  EXPECT_EQ(
      locked_loosening_refusal(keys),
      "A profile is locked, so block strictness settings can only be made stricter until it is unlocked. "
      "This "
      "change would loosen: requiring the extension in private windows, the extension grace period (it may "
      "only get shorter).");
  BlockStrictnessPreferences stricter{true, 59, true, true};
  EXPECT_TRUE(loosened_by(BlockStrictnessPreferences{}, stricter).empty());
  BlockStrictnessPreferences all_on{true, 60, true, true};
  EXPECT_EQ(loosened_by(all_on, BlockStrictnessPreferences{false, 60, false, false}),
            (std::vector<std::string>{"block_unsupported_browsers", "require_incognito_access",
                                      "block_embedded_content"}));
}

TEST_F(PrefStores, UnreadableLocalDirtyTreatsEveryStoredProfileAsPending) {
  ProfileMap m;
  m.emplace("a", sample_profile("a"));
  m.emplace("b", sample_profile("b"));
  ASSERT_TRUE(save_profiles(m).has_value());
  write(file("vantrel_local_dirty.json"), "not json");
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "error");
  const auto state = load_local_dirty();
  vantrel_types::logging::testing::uninstall();
  EXPECT_EQ(state, (LocalDirtyState{{}, {"a", "b"}}));
  bool saw = false;
  for (const auto& j : lines.json()) {
    if (j.dump().find("pending_profiles") != std::string::npos) {
      saw = true;
      EXPECT_NE(j.dump().find("2"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw);
  EXPECT_EQ(read(file("vantrel_local_dirty.json")), "not json");  // not written back
  EXPECT_EQ(unreadable_copies("vantrel_local_dirty.json"), 1);
}

TEST_F(PrefStores, CapturesMergeIntoTheStoredList) {
  EXPECT_TRUE(record_captured_network_with_bssids({"  ", ""}, "Home", 5).has_value());
  EXPECT_FALSE(fs::exists(file("captured_networks.json")));  // all blank: nothing read or written

  ASSERT_TRUE(record_captured_network_with_bssids({"h1", " h2 "}, "Home", 100).has_value());
  ASSERT_TRUE(record_captured_network_with_bssids({"h2", "h3"}, "Other name", 50).has_value());
  auto store = load_captured_networks();
  ASSERT_EQ(store.networks.size(), 1u);
  EXPECT_EQ(store.networks[0], (CapturedNetwork{"Home", 100, {"h1", "h2", "h3"}}));
  EXPECT_THAT(read(file("captured_networks.json")),
              ::testing::HasSubstr(
                  "\"nickname\": \"Home\",\n      \"last_seen_unix\": 100,\n      \"bssid_hashes\""));

  // A 65th network: the oldest is dropped after sorting.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(
        record_captured_network_with_bssids({"n" + std::to_string(i)}, std::nullopt, 200 + i).has_value());
  store = load_captured_networks();
  ASSERT_EQ(store.networks.size(), 64u);
  EXPECT_EQ(store.networks.front().last_seen_unix, 263);
  EXPECT_EQ(store.networks.back().last_seen_unix, 200);  // "Home" at 100 was the oldest
}

TEST_F(PrefStores, ConcurrentCapturesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int j = 0; j < 5; ++j)
        ASSERT_TRUE(record_captured_network_with_bssids({"t" + std::to_string(i) + "-" + std::to_string(j)},
                                                        std::nullopt, i * 10 + j)
                        .has_value());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_captured_networks().networks.size(), 40u);
}

TEST_F(PrefStores, TheOfferedListMergesProfileLeaves) {
  std::vector<CapturedNetwork> stored = {{"Cafe", 300, {"c1"}}, {"Old", -5, {"o1"}}, {"Empty", 400, {}}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> leaves = {
      {"  Coffee  ", {"c1", "c2"}}, {"", {"o1"}}, {"Office", {"x1"}}, {"apple", {"y1"}}};
  const auto merged = merge_captured_networks(stored, leaves);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0], (CapturedNetwork{"Coffee", 300, {"c1", "c2"}}));  // the profile's name wins
  // Zero-time rows sort by lower-cased name.
  EXPECT_EQ(merged[1].nickname, "apple");
  EXPECT_EQ(merged[2], (CapturedNetwork{"Office", 0, {"x1"}}));
  EXPECT_EQ(merged[3], (CapturedNetwork{"Old", 0, {"o1"}}));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
