// Hexadecimal text of bytes, and SHA-256 (OpenSSL EVP) with a hex form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_runtime {

// Lower-case hex of `bytes`, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Decodes hex text (either case). Fails on an odd length ("odd number of digits") or a byte that
// is not a hex digit ("invalid character 'x' at position i").
vantrel_runtime::Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`.
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Lower-case hex of SHA-256 of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace vantrel_runtime
