// Rotating Bluetooth LE beacon identifiers: 16 bytes per 900-second slice, derived from the vault key,
// so only devices holding the key can tell which advertisements are the account's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"

namespace vantrel_vault {

using BeaconUuid = std::array<std::uint8_t, 16>;

inline constexpr std::int64_t kBeaconSliceSeconds = 900;

// Floor division of Unix seconds by 900 (one second before the epoch is slice -1).
std::int64_t beacon_slice(std::int64_t unix_seconds);

// HKDF-SHA256 of the vault key with info = beacon label || decimal slice; 16 bytes.
vantrel_runtime::Result<BeaconUuid> beacon_uuid(ByteView vault_key, std::int64_t slice);

// The identifiers of the slice of `unix_seconds`, then `before` earlier slices (nearest first), then
// `after` later ones (nearest first).
vantrel_runtime::Result<std::vector<BeaconUuid>> beacon_uuid_window(ByteView vault_key,
                                                                    std::int64_t unix_seconds,
                                                                    std::uint32_t before,
                                                                    std::uint32_t after);

// 8-4-4-4-12 lower-case hex.
std::string format_beacon_uuid(const BeaconUuid& uuid);

// Lenient: trims, ignores every "-", needs exactly 32 hex digits.
std::optional<BeaconUuid> parse_beacon_uuid(std::string_view text);

}  // namespace vantrel_vault
