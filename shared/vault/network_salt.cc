#include "shared/vault/network_salt.h"

#include <algorithm>

#include "shared/runtime/unicode.h"
#include "shared/vault/labels.h"

namespace vantrel_vault {

vantrel_runtime::Result<std::array<std::uint8_t, 32>> derive_network_salt(ByteView vault_key) {
  if (vault_key.size() != 32) {
    return vantrel_runtime::fail("vault: vault key must be 32 bytes to derive the network salt, got " +
                                 std::to_string(vault_key.size()));
  }
  auto okm = crypto::hkdf_sha256(vault_key, as_bytes(labels::kNetworkSalt), 32);
  if (!okm) return vantrel_runtime::fail("vault: HKDF expand (network salt) failed: " + okm.error().message);
  std::array<std::uint8_t, 32> salt{};
  std::copy(okm->begin(), okm->end(), salt.begin());
  crypto::wipe(*okm);
  return salt;
}

std::array<std::uint8_t, 32> hash_bssid(ByteView salt, const Bssid& bssid) {
  return crypto::sha256({as_bytes(labels::kBssidHash), salt, ByteView(bssid)});
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bssid> parse_bssid(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  Bssid out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = text.find(':', pos);
    const std::string_view piece = text.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    if (part >= 6 || piece.empty() || piece.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      const int v = hex_value(c);
      if (v < 0) return std::nullopt;
      value = value * 16 + v;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (part != 6) return std::nullopt;
  static constexpr Bssid kZero{0, 0, 0, 0, 0, 0};
  static constexpr Bssid kHidden{0x02, 0, 0, 0, 0, 0};
  if (out == kZero || out == kHidden) return std::nullopt;
  return out;
}

}  // namespace vantrel_vault
