#include "shared/vault/beacon.h"

#include <algorithm>

#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/vault/labels.h"

namespace vantrel_vault {

std::int64_t beacon_slice(std::int64_t unix_seconds) {
  std::int64_t q = unix_seconds / kBeaconSliceSeconds;
  if (unix_seconds % kBeaconSliceSeconds != 0 && unix_seconds < 0) --q;
  return q;
}

vantrel_runtime::Result<BeaconUuid> beacon_uuid(ByteView vault_key, std::int64_t slice) {
  if (vault_key.size() != 32) {
    return vantrel_runtime::fail("vault: vault key must be 32 bytes to derive a beacon uuid, got " +
                                 std::to_string(vault_key.size()));
  }
  std::string info(labels::kBeacon);
  info += std::to_string(slice);
  auto okm = crypto::hkdf_sha256(vault_key, as_bytes(info), 16);
  if (!okm) return vantrel_runtime::fail("vault: HKDF expand (beacon uuid) failed: " + okm.error().message);
  BeaconUuid out{};
  std::copy(okm->begin(), okm->end(), out.begin());
  return out;
}

vantrel_runtime::Result<std::vector<BeaconUuid>> beacon_uuid_window(ByteView vault_key,
                                                                    std::int64_t unix_seconds,
                                                                    std::uint32_t before,
                                                                    std::uint32_t after) {
  const std::int64_t slice = beacon_slice(unix_seconds);
  std::vector<BeaconUuid> out;
  out.reserve(static_cast<std::size_t>(before) + after + 1);
  auto push = [&](std::int64_t s) -> vantrel_runtime::Result<void> {
    auto id = VANTREL_TRY(beacon_uuid(vault_key, s));
    out.push_back(id);
    return {};
  };
  VANTREL_TRY_VOID(push(slice));
  for (std::uint32_t i = 1; i <= before; ++i) {
    VANTREL_TRY_VOID(push(slice - i));
  }
  for (std::uint32_t i = 1; i <= after; ++i) {
    VANTREL_TRY_VOID(push(slice + i));
  }
  return out;
}

std::string format_beacon_uuid(const BeaconUuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0xf]);
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<BeaconUuid> parse_beacon_uuid(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  BeaconUuid out{};
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = hex_digit(c);
    if (v < 0 || digits >= 32) return std::nullopt;
    if (digits % 2 == 0) {
      out[digits / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digits / 2] |= static_cast<std::uint8_t>(v);
    }
    ++digits;
  }
  if (digits != 32) return std::nullopt;
  return out;
}

}  // namespace vantrel_vault
