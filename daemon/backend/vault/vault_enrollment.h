// What the rest of the daemon asks of the vault: the store of the recorded account scope, whether the
// account's key is held, salted hashes of access points, sealed place definitions, and the small
// bookkeeping of enrollment (the last vault-access outcome, the state shown to the user, what to do
// with the key file when the account scope changes).
//
// The vault key is minted or received at sign-in; until then every key user answers "no vault key on
// this device yet". Blocking file reads; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/backend/vault/vault.h"
#include "platform/wifi/bssid.h"
#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::vault_enrollment {

inline constexpr std::string_view kNoKeyForHash =
    "vault: no vault key on this device yet (network hash needs the per-user salt)";
inline constexpr std::string_view kNoKey = "vault: no vault key on this device yet";

// The store of the recorded account scope (the unscoped location while none is recorded).
vantrel_runtime::Result<vault::VaultStore> vault_store();
vantrel_runtime::Result<vault::VaultStore> vault_store_for_scope(std::optional<std::string_view> scope);

vantrel_runtime::Result<bool> vault_key_present();
vantrel_runtime::Result<std::optional<vault::VaultKey>> vault_key_bytes();

// Each parseable text hashed with the account's salt, in order; unparseable texts are skipped.
vantrel_runtime::Result<std::vector<vantrel_daemon_shared::network_hash::NetworkHash>> hash_bssids(
    const std::vector<std::string>& bssids);
// hash_bssids of each list, with the key read and the salt derived once for all of them.
vantrel_runtime::Result<std::vector<std::vector<vantrel_daemon_shared::network_hash::NetworkHash>>>
hash_bssid_lists(const std::vector<std::vector<std::string>>& lists);
vantrel_runtime::Result<vantrel_daemon_shared::network_hash::NetworkHash> hash_current_bssid(
    const vantrel_platform::wifi::bssid::Bssid& bssid);

// Seals a place definition with the geofence id (as given) as associated data; unseal opens only
// under the same id and key.
vantrel_runtime::Result<vantrel_vault::Bytes> seal_geofence_definition(std::string_view geofence_id,
                                                                       vantrel_vault::ByteView plaintext);
vantrel_runtime::Result<vantrel_vault::Bytes> unseal_geofence_definition(std::string_view geofence_id,
                                                                         vantrel_vault::ByteView sealed);

// The last vault-access attempt: an outcome code (0 held, 1 minted, 2 awaiting approval, 3 declined,
// 4 aged out, 5 another public key on record) or an error message.
using BootstrapOutcome = std::variant<std::uint8_t, std::string>;
BootstrapOutcome record_bootstrap(BootstrapOutcome outcome);
void forget_last_bootstrap();

enum class EnrollmentStatus : std::uint8_t {
  Unspecified = 0,
  Pending = 1,
  Approved = 2,
  Denied = 3,
  Expired = 4
};
struct EnrollmentState {
  std::optional<std::string> key_fingerprint;
  EnrollmentStatus status = EnrollmentStatus::Unspecified;
  bool holds_vault_key = false;
  std::optional<std::string> error;
};
EnrollmentState vault_enrollment_state();

struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Move {
  std::string into;
  std::optional<std::string> from;
  bool operator==(const Move&) const = default;
};
struct Erase {
  std::optional<std::string> scope;
  bool operator==(const Erase&) const = default;
};
using VaultKeyAction = std::variant<Keep, Move, Erase>;
VaultKeyAction vault_key_action(const std::optional<std::string>& recorded,
                                const std::optional<std::string>& incoming, bool account_switch);

// The server's refusal to bind a second public key to a device identifier.
bool is_key_rebind_refusal(std::string_view text);

}  // namespace vantrel_daemon_backend::vault_enrollment
