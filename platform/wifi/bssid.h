// The hardware address of a Wi-Fi access point (its BSSID) and the text rules for finding one.
//
// A BSSID is how this system recognises "this network", but it never keeps one in the clear: it is
// hashed with the account's salt (network_hash) before it is stored or sent, and its debug form is
// a fixed text so that no address reaches a log through formatting. The all-zero address means "no
// access point" everywhere and never becomes a Bssid.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel_platform::wifi::bssid {

// The first address written in `text` (six pairs of hexadecimal digits joined by ":"), in lower
// case, or nothing. Windows that would cut through a multi-byte character never match, so text in
// any encoding is scanned safely. The all-zero address is returned like any other.
std::optional<std::string> extract_mac_address(std::string_view text);

// extract_mac_address without the all-zero address.
std::optional<std::string> normalize_bssid(std::string_view text);

class Bssid {
 public:
  // The first non-zero address in `text`, or nothing.
  static std::optional<Bssid> parse(std::string_view text);
  explicit Bssid(const std::array<std::uint8_t, 6>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 6>& bytes() const { return bytes_; }
  // Canonical text: "aa:bb:cc:dd:ee:ff".
  std::string canonical() const;
  // The form positioning services expect (the same six lower-case pairs joined by ":").
  std::string to_positioning_service_mac() const { return canonical(); }
  // Always "Bssid(<redacted>)".
  std::string debug() const { return "Bssid(<redacted>)"; }

  bool operator==(const Bssid&) const = default;
  auto operator<=>(const Bssid&) const = default;

 private:
  std::array<std::uint8_t, 6> bytes_;
};

inline std::ostream& operator<<(std::ostream& os, const Bssid& b) {
  return os << b.debug();
}

// One reading of the current association.
struct Associated {
  std::string bssid;  // as the source wrote it; Bssid::parse decides whether it is usable
  bool operator==(const Associated&) const = default;
};
struct NotAssociated {
  bool operator==(const NotAssociated&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
// Unreadable means this machine cannot tell (no service, address withheld); NotAssociated means it
// is on no Wi-Fi network.
using RawBssidRead = std::variant<Associated, NotAssociated, Unreadable>;

}  // namespace vantrel_platform::wifi::bssid
