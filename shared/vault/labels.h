// Per-purpose labels mixed into every derivation and hash of the vault. Their bytes cross devices:
// changing one breaks every sealed record, network hash and beacon identifier already in use.
// The values are ours; only their widths are fixed by the formats that carry them.
#pragma once

#include <string_view>

namespace vantrel_vault::labels {

inline constexpr std::string_view kWrap = "vantrel-vault-wrap-v1";
inline constexpr std::string_view kFingerprint = "vantrel-vault-key-fingerprint-v1";
inline constexpr std::string_view kAccountScope = "vantrel-vault-account-scope-v1";
inline constexpr std::string_view kNetworkSalt = "vantrel-net-salt-v1";
inline constexpr std::string_view kBssidHash = "vantrel-network-bssid-hash-v1";
inline constexpr std::string_view kBeacon = "vantrel-vault-beacon-uuid-v1";

static_assert(kWrap.size() == 21);
static_assert(kFingerprint.size() == 32);
static_assert(kAccountScope.size() == 30);
static_assert(kNetworkSalt.size() == 19);
static_assert(kBssidHash.size() == 29);
static_assert(kBeacon.size() == 28);

}  // namespace vantrel_vault::labels
