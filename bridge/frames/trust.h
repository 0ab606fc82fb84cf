// Trust pins: whether a client application, known by its package identifier and the SHA-256 digest
// of its signing certificate, is one of the maker's own. The table is configuration of the build; a
// release entry whose digest is not known yet holds a placeholder, which never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_bridge_frames::trust {

enum class PinKind : std::uint8_t { MobileApp = 0, MobileBrowser = 1 };

inline constexpr std::string_view kUnfilledDigest = "TODO-owner-fills-this-release-signing-digest";
static_assert(kUnfilledDigest.size() == 44);

struct TrustPin {
  std::string_view package;
  std::string_view digest;  // 64 lower-case hexadecimal characters, or the placeholder
  PinKind kind;
  bool debug;  // a development or debug build's signing
};

// The build's table.
std::span<const TrustPin> pins();

// The digest without ":" separators and in lower case, when that is 64 hexadecimal characters.
std::optional<std::string> normalized_digest(std::string_view digest);

bool is_trusted(PinKind kind, std::string_view package, std::string_view digest, bool allow_debug,
                std::span<const TrustPin> table = pins());
// The usable digests pinned for a package (never a placeholder).
std::vector<std::string> pinned_digests(PinKind kind, std::string_view package, bool allow_debug,
                                        std::span<const TrustPin> table = pins());
// The package identifiers of a kind, each once, in table order.
std::vector<std::string> pinned_packages(PinKind kind, bool include_debug,
                                         std::span<const TrustPin> table = pins());
// The release entries still holding the placeholder.
std::vector<TrustPin> unfilled_release_pins(std::span<const TrustPin> table = pins());

}  // namespace vantrel_bridge_frames::trust
