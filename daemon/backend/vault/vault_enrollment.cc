#include "daemon/backend/vault/vault_enrollment.h"

#include <mutex>
#include <shared_mutex>

#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "shared/runtime/try.h"
#include "shared/vault/network_salt.h"

namespace vantrel_daemon_backend::vault_enrollment {
namespace {

namespace rt = vantrel_runtime;
namespace rm = storage::resource_manager;
namespace network_hash = vantrel_daemon_shared::network_hash;

struct LastBootstrap {
  std::shared_mutex mutex;
  std::optional<BootstrapOutcome> outcome;
};
LastBootstrap& last_bootstrap() {
  static LastBootstrap* b = new LastBootstrap();
  return *b;
}

rt::Result<vault::VaultKey> key_or(std::string_view missing) {
  auto store = VANTREL_TRY(vault_store());
  auto key = VANTREL_TRY(store.load_vault_key());
  if (!key) return rt::fail(std::string(missing), rt::ErrorCode::FailedPrecondition);
  return *key;
}

rt::Result<std::array<std::uint8_t, 32>> network_salt() {
  auto key = VANTREL_TRY(key_or(kNoKeyForHash));
  return vantrel_vault::derive_network_salt(key);
}

network_hash::NetworkHash hashed(const std::array<std::uint8_t, 32>& salt,
                                 const vantrel_platform::wifi::bssid::Bssid& b) {
  return network_hash::hash_bssid(salt, b.bytes());
}

}  // namespace

rt::Result<vault::VaultStore> vault_store() {
  return vault_store_for_scope(storage::stored_vault_account_scope());
}

rt::Result<vault::VaultStore> vault_store_for_scope(std::optional<std::string_view> scope) {
  auto device = VANTREL_TRY(rm::vault_device_key_path());
  auto key = VANTREL_TRY(rm::vault_key_path_for_scope(scope));
  return vault::VaultStore{std::move(device), std::move(key)};
}

rt::Result<bool> vault_key_present() {
  auto store = VANTREL_TRY(vault_store());
  auto key = VANTREL_TRY(store.load_vault_key());
  return key.has_value();
}

rt::Result<std::optional<vault::VaultKey>> vault_key_bytes() {
  auto store = VANTREL_TRY(vault_store());
  return store.load_vault_key();
}

rt::Result<std::vector<network_hash::NetworkHash>> hash_bssids(const std::vector<std::string>& bssids) {
  auto salt = VANTREL_TRY(network_salt());
  std::vector<network_hash::NetworkHash> out;
  out.reserve(bssids.size());
  for (const auto& text : bssids) {
    if (auto b = vantrel_platform::wifi::bssid::Bssid::parse(text)) out.push_back(hashed(salt, *b));
  }
  return out;
}

rt::Result<std::vector<std::vector<network_hash::NetworkHash>>> hash_bssid_lists(
    const std::vector<std::vector<std::string>>& lists) {
  auto salt = VANTREL_TRY(network_salt());
  std::vector<std::vector<network_hash::NetworkHash>> out;
  out.reserve(lists.size());
  for (const auto& bssids : lists) {
    auto& hashes = out.emplace_back();
    hashes.reserve(bssids.size());
    for (const auto& text : bssids) {
      if (auto b = vantrel_platform::wifi::bssid::Bssid::parse(text)) hashes.push_back(hashed(salt, *b));
    }
  }
  return out;
}

rt::Result<network_hash::NetworkHash> hash_current_bssid(const vantrel_platform::wifi::bssid::Bssid& bssid) {
  auto salt = VANTREL_TRY(network_salt());
  return hashed(salt, bssid);
}

rt::Result<vantrel_vault::Bytes> seal_geofence_definition(std::string_view geofence_id,
                                                          vantrel_vault::ByteView plaintext) {
  auto key = VANTREL_TRY(key_or(kNoKey));
  return vantrel_vault::seal(key, vantrel_vault::as_bytes(geofence_id), plaintext);
}

rt::Result<vantrel_vault::Bytes> unseal_geofence_definition(std::string_view geofence_id,
                                                            vantrel_vault::ByteView sealed) {
  auto key = VANTREL_TRY(key_or(kNoKey));
  return vantrel_vault::unseal(key, vantrel_vault::as_bytes(geofence_id), sealed);
}

BootstrapOutcome record_bootstrap(BootstrapOutcome outcome) {
  std::unique_lock lock(last_bootstrap().mutex);
  last_bootstrap().outcome = outcome;
  return outcome;
}

void forget_last_bootstrap() {
  std::unique_lock lock(last_bootstrap().mutex);
  last_bootstrap().outcome.reset();
}

EnrollmentState vault_enrollment_state() {
  EnrollmentState out;
  if (auto store = vault_store()) {
    if (auto pair = store->load_device_keypair(); pair && *pair) {
      const auto pub = (*pair)->public_key_sec1();
      out.key_fingerprint = vantrel_vault::key_fingerprint(pub);
    }
  }
  auto present = vault_key_present();
  out.holds_vault_key = present && *present;
  std::optional<BootstrapOutcome> last;
  {
    std::shared_lock lock(last_bootstrap().mutex);
    last = last_bootstrap().outcome;
  }
  if (!last) return out;
  if (const auto* code = std::get_if<std::uint8_t>(&*last)) {
    static constexpr EnrollmentStatus kByCode[] = {EnrollmentStatus::Approved, EnrollmentStatus::Approved,
                                                   EnrollmentStatus::Pending,  EnrollmentStatus::Denied,
                                                   EnrollmentStatus::Expired,  EnrollmentStatus::Unspecified};
    out.status = *code < 6 ? kByCode[*code] : EnrollmentStatus::Unspecified;
  } else {
    out.error = std::get<std::string>(*last);
  }
  return out;
}

VaultKeyAction vault_key_action(const std::optional<std::string>& recorded,
                                const std::optional<std::string>& incoming, bool account_switch) {
  if (recorded == incoming) return Keep{};
  if (!incoming) return Keep{};
  if (!account_switch) return Move{*incoming, recorded};
  return Erase{recorded};
}

bool is_key_rebind_refusal(std::string_view text) {
  return text.find("already registered a different public key") != std::string_view::npos;
}

}  // namespace vantrel_daemon_backend::vault_enrollment
