// The one call of the core into the vault, kept apart so the rest of the geofence code does not depend on how
// the vault is linked.
#include "core/geofence.h"
#include "shared/vault/vault.h"

namespace vantrel_core::geofence {

std::optional<std::string> vault_unseal(VaultKey key, std::string_view context, std::string_view blob) {
  auto plain = vantrel_vault::unseal(key, vantrel_vault::as_bytes(context), vantrel_vault::as_bytes(blob));
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

}  // namespace vantrel_core::geofence
