#include "shared/daemon_shared/network_hash.h"

#include "shared/runtime/hex.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::network_hash {

std::string NetworkHashParseError::message() const {
  if (kind == Kind::WrongLength) return "network hash must be 32 bytes, got " + std::to_string(length);
  return "network hash contains a non-hex character";
}

std::expected<NetworkHash, NetworkHashParseError> NetworkHash::from_bytes(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32)
    return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::WrongLength, bytes.size()});
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return NetworkHash(out);
}

std::expected<NetworkHash, NetworkHashParseError> NetworkHash::from_hex(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  if (text.size() != 64)
    return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::WrongLength, text.size()});
  auto bytes = vantrel_runtime::hex_decode(text);
  if (!bytes) return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::NonHex, 0});
  return from_bytes(*bytes);
}

std::string NetworkHash::to_hex() const {
  return vantrel_runtime::hex_encode(bytes_);
}

NetworkHash hash_bssid(std::span<const std::uint8_t> salt, const vantrel_vault::Bssid& bssid) {
  return NetworkHash(vantrel_vault::hash_bssid(salt, bssid));
}

}  // namespace vantrel_daemon_shared::network_hash
