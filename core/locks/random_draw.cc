#include "core/locks/random_draw.h"

#include <array>

#include "shared/runtime/hex.h"
#include "shared/runtime/try.h"

namespace vantrel_core::random_draw {

std::string hex_id(vantrel_core::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill_bytes(bytes);
  return vantrel_runtime::hex_encode(bytes);
}

vantrel_runtime::Result<std::string> try_hex_id(vantrel_core::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  VANTREL_TRY_VOID(random.try_fill_bytes(bytes));
  return vantrel_runtime::hex_encode(bytes);
}

vantrel_runtime::Result<std::string> code(vantrel_core::RandomSource& random, std::uint32_t length) {
  std::string out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint8_t byte = 0;
    do {
      VANTREL_TRY_VOID(random.try_fill_bytes(std::span<std::uint8_t>(&byte, 1)));
    } while (byte > 237);
    out.push_back(kCodeAlphabet[byte % kCodeAlphabet.size()]);
  }
  return out;
}

}  // namespace vantrel_core::random_draw
