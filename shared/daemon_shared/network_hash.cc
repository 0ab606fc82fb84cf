#include "shared/daemon_shared/network_hash.h"

#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::network_hash {

std::string NetworkHashParseError::message() const {
  if (kind == Kind::WrongLength) return "network hash must be 32 bytes, got " + std::to_string(length);
  return "network hash contains a non-hex character";
}

std::expected<NetworkHash, NetworkHashParseError> NetworkHash::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::WrongLength, bytes.size()});
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return NetworkHash(out);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<NetworkHash, NetworkHashParseError> NetworkHash::from_hex(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  if (text.size() != 64) return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::WrongLength, text.size()});
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(NetworkHashParseError{NetworkHashParseError::Kind::NonHex, 0});
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return NetworkHash(out);
}

std::string NetworkHash::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : bytes_) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

NetworkHash hash_bssid(std::span<const std::uint8_t> salt, const vantrel_vault::Bssid& bssid) {
  return NetworkHash(vantrel_vault::hash_bssid(salt, bssid));
}

}  // namespace vantrel_daemon_shared::network_hash
