// Salted hashes of access-point addresses: no BSSID is stored or sent in the clear. The salt comes from
// the account's vault key, so every device of one account hashes an access point alike.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"

namespace vantrel_vault {

using Bssid = std::array<std::uint8_t, 6>;

// HKDF-SHA256 of the vault key with the network-salt label: 32 bytes.
vantrel_runtime::Result<std::array<std::uint8_t, 32>> derive_network_salt(ByteView vault_key);

// SHA-256(BSSID-hash label || salt || bssid).
std::array<std::uint8_t, 32> hash_bssid(ByteView salt, const Bssid& bssid);

// "aa:bb:cc:dd:ee:ff" (one or two hex digits per part, either case, white space trimmed). The all-zero
// address and 02:00:00:00:00:00 (what a platform reports when it hides the real one) give nothing.
std::optional<Bssid> parse_bssid(std::string_view text);

}  // namespace vantrel_vault
