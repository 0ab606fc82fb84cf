// The vault key store: owner-only key files whatever the umask, only a missing file counting as "no
// key", sealing bound to the geofence id, salting, and the enrollment bookkeeping.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "core/activation.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/vault/network_salt.h"

namespace {

namespace fs = std::filesystem;
namespace vault = vantrel_daemon_backend::vault;
namespace ve = vantrel_daemon_backend::vault_enrollment;
namespace rm = vantrel_daemon_backend::storage::resource_manager;
namespace ns = vantrel_daemon_backend::network_sensor;
namespace bssid = vantrel_platform::wifi::bssid;

const std::string kKey(32, '\x07');

class VaultStoreTest : public vantrel_daemon_backend::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(
        [] { return std::optional<std::string>(); });
    ve::forget_last_bootstrap();
  }
  void TearDown() override {
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
    StoreTest::TearDown();
  }
  fs::path key_path() { return *rm::vault_key_path_for_scope(std::nullopt); }
  void place_key(std::string_view bytes = kKey) {
    ASSERT_TRUE(vault::write_private_file(key_path(), vantrel_vault::as_bytes(bytes)));
  }
};

TEST_F(VaultStoreTest, KeyFilesAreOwnerOnlyEvenUnderUmaskZero) {
  const mode_t old = ::umask(0);
  place_key();
  auto store = ve::vault_store();
  ASSERT_TRUE(store);
  auto pair = store->load_or_create_device_keypair();
  ::umask(old);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(store->device_key_path), 0600u);
  // No staged file is left behind, and the key reads back.
  EXPECT_FALSE(fs::exists(fs::path(key_path()).replace_extension("tmp")));
  auto again = store->load_device_keypair();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->public_key_sec1(), pair->public_key_sec1());
  EXPECT_EQ(ve::vault_key_present(), true);
  EXPECT_TRUE(vantrel_daemon_backend::advertises_network_sensing());
}

TEST_F(VaultStoreTest, AbsentIsNoKeyAndAWrongLengthIsAnError) {
  EXPECT_EQ(ve::vault_key_present(), false);
  auto hashed = ve::hash_bssids({"aa:bb:cc:dd:ee:ff"});
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().message, ve::kNoKeyForHash);
  auto store = ve::vault_store();
  EXPECT_EQ(store->load_device_keypair().value(), std::nullopt);
  EXPECT_EQ(ve::vault_enrollment_state().key_fingerprint, std::nullopt);
  EXPECT_FALSE(vantrel_daemon_backend::advertises_network_sensing());
  place_key(std::string(31, 'x'));
  auto present = ve::vault_key_present();
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, "vault: stored vault key has unexpected length");
  EXPECT_FALSE(vantrel_daemon_backend::advertises_network_sensing());
  EXPECT_FALSE(ve::vault_enrollment_state().holds_vault_key);
}

TEST_F(VaultStoreTest, SealedDefinitionsOpenOnlyUnderTheirIdAndKey) {
  const std::string plain = "{\"lat\":1}";
  auto none = ve::seal_geofence_definition("a", vantrel_vault::as_bytes(plain));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, ve::kNoKey);
  place_key();
  auto sealed = ve::seal_geofence_definition("a", vantrel_vault::as_bytes(plain));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 40);
  auto opened = ve::unseal_geofence_definition("a", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  EXPECT_FALSE(ve::unseal_geofence_definition("b", *sealed));
  EXPECT_FALSE(ve::unseal_geofence_definition(" a", *sealed));
  place_key(std::string(32, '\x08'));
  EXPECT_FALSE(ve::unseal_geofence_definition("a", *sealed));
}

TEST_F(VaultStoreTest, HashesAreTheVaultsSaltedHashAndUnparseableTextsAreSkipped) {
  place_key();
  auto hashes = ve::hash_bssids({"AA:BB:CC:DD:EE:FF", "not an address", "00:00:00:00:00:00"});
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->size(), 1u);
  auto salt = vantrel_vault::derive_network_salt(vantrel_vault::as_bytes(kKey));
  ASSERT_TRUE(salt);
  EXPECT_EQ(hashes->front().bytes(),
            vantrel_vault::hash_bssid(*salt, vantrel_vault::Bssid{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_EQ(ve::hash_current_bssid(*bssid::Bssid::parse("aa:bb:cc:dd:ee:ff")).value(), hashes->front());
}

// As a user without the right to look into the key's folder: the key is neither present nor absent.
// The network reads unreadable (a leaf Unknown, so Or(network, False) keeps the profile on), never
// not applicable (which would switch it off).
TEST_F(VaultStoreTest, AKeyTheDaemonMayNotReadIsAnErrorAndTheNetworkUnreadable) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // The instance is the other user's own; only the account scope's folder, holding the key, is not.
  const std::string scope(32, 'a');
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(
      [scope] { return std::optional<std::string>(scope); });
  const auto key = *rm::vault_key_path_for_scope(scope);
  ASSERT_TRUE(vault::write_private_file(key, vantrel_vault::as_bytes(kKey)));
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    ::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  ::chown(root_.c_str(), nobody->pw_uid, nobody->pw_gid);
  ::chown(key.parent_path().c_str(), 0, 0);
  ::chmod(key.parent_path().c_str(), 0700);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
    auto present = ve::vault_key_present();
    if (present) ::_exit(*present ? 11 : 12);  // must be an error, never "no key"
    asio::io_context io;
    auto reading = asio::co_spawn(io, ns::read_current_bssid_hash(), asio::use_future);
    io.run();
    if (!std::holds_alternative<ns::Unreadable>(reading.get())) ::_exit(13);
    // Or(leaf, False) with the leaf as the sensor's Unreadable maps it: Unknown, the profile stays on.
    using vantrel_core::activation::EvalTree;
    using vantrel_core::activation::LeafState;
    EvalTree tree{EvalTree::Or{{EvalTree{EvalTree::Leaf{0}}, EvalTree{EvalTree::Leaf{1}}}}};
    if (tree.evaluate3({LeafState::Unknown, LeafState::False}) != LeafState::Unknown) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "11: key read as held, 12: key read as absent, 13: network not unreadable";
}

TEST_F(VaultStoreTest, BootstrapRecordAndScopeActions) {
  using S = ve::EnrollmentStatus;
  ve::record_bootstrap(std::uint8_t{2});
  EXPECT_EQ(ve::vault_enrollment_state().status, S::Pending);
  ve::record_bootstrap(std::string("server said no"));
  auto state = ve::vault_enrollment_state();
  EXPECT_EQ(state.status, S::Unspecified);
  EXPECT_EQ(state.error, "server said no");
  ve::forget_last_bootstrap();
  EXPECT_EQ(ve::vault_enrollment_state().status, S::Unspecified);
  const std::optional<std::string> a = "a", b = "b", none;
  EXPECT_EQ(ve::vault_key_action(none, none, false), ve::VaultKeyAction(ve::Keep{}));
  EXPECT_EQ(ve::vault_key_action(a, a, true), ve::VaultKeyAction(ve::Keep{}));
  EXPECT_EQ(ve::vault_key_action(a, none, false), ve::VaultKeyAction(ve::Keep{}));
  EXPECT_EQ(ve::vault_key_action(none, b, false), ve::VaultKeyAction(ve::Move{"b", std::nullopt}));
  EXPECT_EQ(ve::vault_key_action(a, b, true), ve::VaultKeyAction(ve::Erase{"a"}));
  EXPECT_TRUE(ve::is_key_rebind_refusal("device already registered a different public key"));
  EXPECT_FALSE(ve::is_key_rebind_refusal("other"));
}

}  // namespace
