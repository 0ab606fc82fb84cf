#include "bridge/frames/trust.h"

#include <algorithm>
#include <array>

namespace vantrel_bridge_frames::trust {

namespace {

// The maker's client applications. Their release signing digests are filled in by whoever signs
// the releases; until then those entries match nothing.
constexpr std::array<TrustPin, 2> kPins = {{
    {"com.vantrel.mobile", kUnfilledDigest, PinKind::MobileApp, false},
    {"com.vantrel.browser", kUnfilledDigest, PinKind::MobileBrowser, false},
}};

bool lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::span<const TrustPin> pins() {
  return kPins;
}

std::optional<std::string> normalized_digest(std::string_view digest) {
  std::string out;
  out.reserve(64);
  for (char c : digest) {
    if (c == ':') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (!lower_hex_64(out)) return std::nullopt;
  return out;
}

bool is_trusted(PinKind kind, std::string_view package, std::string_view digest, bool allow_debug,
                std::span<const TrustPin> table) {
  auto d = normalized_digest(digest);
  if (!d) return false;
  auto pinned = pinned_digests(kind, package, allow_debug, table);
  return std::find(pinned.begin(), pinned.end(), *d) != pinned.end();
}

std::vector<std::string> pinned_digests(PinKind kind, std::string_view package, bool allow_debug,
                                        std::span<const TrustPin> table) {
  std::vector<std::string> out;
  for (const auto& p : table) {
    if (p.kind != kind || p.package != package || (p.debug && !allow_debug) || !lower_hex_64(p.digest))
      continue;
    out.emplace_back(p.digest);
  }
  return out;
}

std::vector<std::string> pinned_packages(PinKind kind, bool include_debug, std::span<const TrustPin> table) {
  std::vector<std::string> out;
  for (const auto& p : table) {
    if (p.kind != kind || (p.debug && !include_debug)) continue;
    if (std::find(out.begin(), out.end(), p.package) == out.end()) out.emplace_back(p.package);
  }
  return out;
}

std::vector<TrustPin> unfilled_release_pins(std::span<const TrustPin> table) {
  std::vector<TrustPin> out;
  for (const auto& p : table) {
    if (!p.debug && p.digest == kUnfilledDigest) out.push_back(p);
  }
  return out;
}

}  // namespace vantrel_bridge_frames::trust
