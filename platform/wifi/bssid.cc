#include "platform/wifi/bssid.h"

namespace vantrel_platform::wifi::bssid {
namespace {

constexpr std::size_t kAddressLen = 17;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six parts of exactly two hex digits joined by ":". Any byte outside ASCII fails the test, so a
// window cutting through a multi-byte character never matches.
bool is_address(std::string_view w) {
  for (std::size_t i = 0; i < kAddressLen; ++i) {
    if (i % 3 == 2) {
      if (w[i] != ':') return false;
    } else if (hex_value(w[i]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> extract_mac_address(std::string_view text) {
  if (text.size() < kAddressLen) return std::nullopt;
  for (std::size_t start = 0; start + kAddressLen <= text.size(); ++start) {
    const std::string_view w = text.substr(start, kAddressLen);
    if (!is_address(w)) continue;
    std::string out(w);
    for (char& c : out)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_bssid(std::string_view text) {
  auto found = extract_mac_address(text);
  if (found && *found == "00:00:00:00:00:00") return std::nullopt;
  return found;
}

std::optional<Bssid> Bssid::parse(std::string_view text) {
  auto canonical = normalize_bssid(text);
  if (!canonical) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_value((*canonical)[i * 3]) * 16 + hex_value((*canonical)[i * 3 + 1]));
  }
  return Bssid(bytes);
}

std::string Bssid::canonical() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kAddressLen);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0xF]);
  }
  return out;
}

}  // namespace vantrel_platform::wifi::bssid
