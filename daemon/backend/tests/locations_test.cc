// Store locations, vault key files by account scope, and lock validation.
#include <gmock/gmock.h>

#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "platform/paths/fake_paths.h"

namespace vantrel_daemon_backend::testing {
namespace {

namespace rm = storage::resource_manager;

class Locations : public StoreTest {};

const std::string kScopeA(32, 'a');
const std::string kScopeB = "0123456789abcdef0123456789abcdef";

TEST_F(Locations, TheInstanceDirectoryHoldsTheWholeTree) {
  ::setenv("VANTREL_DAEMON_INSTANCE_DIR", ("  " + root_.string() + "\t").c_str(), 1);
  EXPECT_EQ(*rm::get_profiles_path(), root_ / "data" / "profiles.json");
  EXPECT_EQ(*rm::vantrel_sync_config_path(), root_ / "config" / "vantrel_sync.json");
  EXPECT_TRUE(fs::is_directory(root_ / "config" / "crypto"));
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(rm::sync_credential_path()->parent_path(), rm::sync_state_path()->parent_path());
  // A data directory deleted while running comes back at the next request.
  fs::remove_all(root_ / "data");
  EXPECT_TRUE(rm::local_dirty_path().has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
  // A looser data directory of this user is tightened.
  ::chmod((root_ / "data").c_str(), 0755);
  ASSERT_TRUE(rm::block_events_path().has_value());
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
}

TEST_F(Locations, WithoutAnyHomeEveryPathFailsAndTheStoresFailClosed) {
  vantrel_platform::paths::FakePaths paths(root_);
  paths.daemon.reset();  // neither an instance directory nor a home directory
  rm::use_paths_for_test(&paths);
  for (auto* path_fn : {&rm::get_profiles_path, &rm::get_block_lists_path, &rm::control_dns_state_path,
                        &rm::local_dirty_path, &rm::vault_device_key_path}) {
    auto p = path_fn();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, rm::kNoProjectDirs);
  }
  auto profiles = storage::load_profiles();
  EXPECT_TRUE(profiles.degraded);
  EXPECT_TRUE(profiles.profiles.contains("vantrel-degraded-lockdown"));
  auto lists = storage::load_block_lists();
  EXPECT_TRUE(lists.degraded);
  EXPECT_EQ(lists.lists.size(), 8u);  // the shipped lists still enforce
  EXPECT_FALSE(storage::save_profiles({}).has_value());
  rm::use_paths_for_test(nullptr);

  // The per-user layout on Linux: the XDG data folder.
  vantrel_platform::paths::FakePaths home(root_);
  rm::use_paths_for_test(&home);
  EXPECT_EQ(*rm::get_profiles_path(), root_ / "home" / "data" / "profiles.json");
  rm::use_paths_for_test(nullptr);
}

TEST_F(Locations, OnlyScopesTheVaultMakesBecomePathComponents) {
  EXPECT_EQ(*rm::vault_scope_dir(kScopeA), root_ / "data" / "vault" / kScopeA);
  EXPECT_FALSE(fs::exists(root_ / "data" / "vault" / kScopeA));  // not created by the lookup
  for (const std::string& bad : std::vector<std::string>{
           "", "..", "a/b", "a.b", "a\\b", std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'),
           std::string(31, 'a') + "g", std::string(31, 'a') + "\n"}) {
    auto r = rm::vault_scope_dir(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message, ::testing::StartsWith("vault: refusing an unexpected account scope \""));
  }
  EXPECT_EQ(rm::vault_scope_dir("a\"b\n").error().message,
            "vault: refusing an unexpected account scope \"a\\\"b\\n\"");
  EXPECT_EQ(*rm::vault_key_path_for_scope(std::nullopt), root_ / "data" / "vault_key.bin");
  EXPECT_EQ(*rm::learned_places_path_for_scope(kScopeA),
            root_ / "data" / "vault" / kScopeA / "learned_places.bin");
}

TEST_F(Locations, VaultKeysMoveIntoTheirScopeAndAreErasedOnASwitch) {
  using namespace storage;
  const fs::path legacy = file("vault_key.bin");
  write(legacy, "legacy-key");
  write(file("learned_places.bin"), "legacy-places");
  EXPECT_EQ(*migrate_vault_key_into_scope(kScopeA, std::nullopt), true);
  EXPECT_EQ(read(*rm::vault_key_path_for_scope(kScopeA)), "legacy-key");
  EXPECT_EQ(mode_of(data() / "vault" / kScopeA), 0700u);
  EXPECT_EQ(*migrate_vault_key_into_scope(kScopeA, std::nullopt), false);  // a second call moves nothing

  // The previous scope's key moves before a legacy key; an existing scoped key is never overwritten.
  write(legacy, "legacy-2");
  EXPECT_EQ(*migrate_vault_key_into_scope(kScopeB, std::string_view(kScopeA)), true);
  EXPECT_EQ(read(*rm::vault_key_path_for_scope(kScopeB)), "legacy-key");
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(*migrate_vault_key_into_scope(kScopeB, std::nullopt), false);
  EXPECT_EQ(read(legacy), "legacy-2");

  // Erasing a scope whose directory holds another file keeps the directory.
  write(data() / "vault" / kScopeB / "other.txt", "x");
  write(*rm::learned_places_path_for_scope(kScopeB), "places");
  EXPECT_EQ(*forget_vault_key_for_scope(kScopeB), true);
  EXPECT_FALSE(fs::exists(*rm::learned_places_path_for_scope(kScopeB)));
  EXPECT_TRUE(fs::exists(data() / "vault" / kScopeB));
  EXPECT_EQ(*forget_vault_key_for_scope(std::nullopt), false);
  EXPECT_FALSE(forget_vault_key_for_scope(std::string_view("../x")).has_value());

  // Only a legacy learned-places file: removed, and false.
  fs::remove(legacy);
  EXPECT_EQ(*forget_legacy_unscoped_vault_key(), false);
  EXPECT_FALSE(fs::exists(file("learned_places.bin")));
}

TEST_F(Locations, TheRecordedScopeComesFromTheSyncCheckpoint) {
  using namespace storage;
  EXPECT_FALSE(stored_vault_account_scope().has_value());
  write(file("vantrel_sync_state.json"), R"({"vault_account_scope": "has.a.dot"})");
  EXPECT_EQ(stored_vault_account_scope(), "has.a.dot");  // returned as stored, refused by the paths
  EXPECT_FALSE(rm::vault_key_path_for_scope(*stored_vault_account_scope()).has_value());
  write(file("vantrel_sync_state.json"), "{broken");
  EXPECT_FALSE(stored_vault_account_scope().has_value());
}

TEST(LockValidation, StatusesAndTheDefaultActivation) {
  using namespace vantrel_core::domain;
  for (const std::optional<LockType>& ok :
       {std::optional<LockType>{}, std::optional<LockType>{NoneLock{}},
        std::optional<LockType>{TimerLock{60, {}}}, std::optional<LockType>{TimeRangeLock{"09:00", "17:00"}},
        std::optional<LockType>{RandomTextLock{10, "x"}}, std::optional<LockType>{UnrecognisedLock{}}})
    EXPECT_TRUE(lock_policy::validate_profile_lock(ok).has_value());
  auto empty = lock_policy::validate_profile_lock(LockType{PasswordLock{" \t "}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Password lock requires a non-empty password");
  EXPECT_EQ(empty.error().code, vantrel_runtime::ErrorCode::InvalidArgument);
  HoldLock hold;
  hold.hold_seconds = 181;
  auto too_long = lock_policy::validate_profile_lock(LockType{hold});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code, vantrel_runtime::ErrorCode::InvalidArgument);
  hold.hold_seconds = 180;
  EXPECT_TRUE(lock_policy::validate_profile_lock(LockType{hold}).has_value());

  CodeLock past;
  past.unlock_code = CodeShape{200, 10, 60};
  past.ends_at_unix = 1000;
  EXPECT_TRUE(lock_policy::validate_authored_end_date(LockType{past}, LockType{past}, 5000).has_value());
  CodeLock other = past;
  other.ends_at_unix = 2000;
  auto moved = lock_policy::validate_authored_end_date(LockType{past}, LockType{other}, 5000);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message, "the end date must be in the future");

  const Expr always = lock_policy::default_always_active_activation();
  const auto* leaf = std::get_if<Condition>(&always.kind);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->type, ConditionType::InTimeWindow);
  EXPECT_EQ(std::get<TimeWindowCondition>(leaf->config), (TimeWindowCondition{"00:00", "23:59"}));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
