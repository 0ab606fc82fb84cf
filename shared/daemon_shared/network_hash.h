// NetworkHash: the salted SHA-256 of an access point's BSSID (see vantrel_vault::hash_bssid), the only
// form in which a BSSID is stored or sent.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/vault/network_salt.h"

namespace vantrel_daemon_shared::network_hash {

struct NetworkHashParseError {
  enum class Kind { WrongLength, NonHex } kind;
  std::size_t length = 0;  // WrongLength: the length found
  std::string message() const;
};

class NetworkHash {
 public:
  static std::expected<NetworkHash, NetworkHashParseError> from_bytes(std::span<const std::uint8_t> bytes);
  static std::expected<NetworkHash, NetworkHashParseError> from_hex(std::string_view text);

  std::string to_hex() const;
  std::vector<std::uint8_t> to_vec() const { return {bytes_.begin(), bytes_.end()}; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // Diagnostic form: NetworkHash(<hex>).
  std::string debug() const { return "NetworkHash(" + to_hex() + ")"; }

  bool operator==(const NetworkHash&) const = default;
  auto operator<=>(const NetworkHash&) const = default;

  explicit NetworkHash(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

 private:
  std::array<std::uint8_t, 32> bytes_;
};

inline std::ostream& operator<<(std::ostream& os, const NetworkHash& h) {
  return os << h.to_hex();
}

NetworkHash hash_bssid(std::span<const std::uint8_t> salt, const vantrel_vault::Bssid& bssid);

}  // namespace vantrel_daemon_shared::network_hash
