// Small wrappers over the primitives the vault uses, so every derivation goes through one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_vault {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace crypto {

// Initialises libsodium once per process; safe from any thread.
void ensure_sodium();

// Fills `out` from the operating system's cryptographic random source.
void random_bytes(std::span<std::uint8_t> out);

// SHA-256 over the concatenation of `parts`.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);

// HKDF-SHA256 (RFC 5869) with an absent salt. The error text is the library's own.
vantrel_runtime::Result<Bytes> hkdf_sha256(ByteView ikm, ByteView info, std::size_t length);

// Zeroes memory in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace crypto
}  // namespace vantrel_vault
