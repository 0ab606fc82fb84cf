// base64 (RFC 4648): the standard alphabet (section 4) and the URL-safe one (section 5), each with
// or without "=" padding. Decoding is canonical: a padded form needs exactly the padding its length
// implies, an unpadded form refuses "=", and the unused low bits of the last symbol must be zero,
// so every byte string has exactly one accepted text. White space is never skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_runtime {

enum class Base64Alphabet { Standard, UrlSafe };

struct Base64Variant {
  Base64Alphabet alphabet;
  bool padded;
};

inline constexpr Base64Variant kBase64Standard{Base64Alphabet::Standard, true};
inline constexpr Base64Variant kBase64StandardNoPad{Base64Alphabet::Standard, false};
inline constexpr Base64Variant kBase64Url{Base64Alphabet::UrlSafe, true};
inline constexpr Base64Variant kBase64UrlNoPad{Base64Alphabet::UrlSafe, false};

// Encodes `bytes`; empty input gives an empty text.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant = kBase64Standard);
std::string base64_encode(std::string_view bytes, Base64Variant variant = kBase64Standard);

// Decodes `text` under `variant`, or fails with one of:
//   "Invalid symbol <byte>, offset <i>."       a byte outside the alphabet (or a misplaced "=")
//   "Invalid input length."                   a length no encoding produces
//   "Invalid padding"                          missing, superfluous or non-canonical "="
//   "Invalid last symbol <byte>, offset <i>."  non-zero unused bits in the last symbol
vantrel_runtime::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                                 Base64Variant variant = kBase64Standard);
// As base64_decode, into a byte string.
vantrel_runtime::Result<std::string> base64_decode_string(std::string_view text,
                                                          Base64Variant variant = kBase64Standard);

}  // namespace vantrel_runtime
