#include "core/random_draw.h"

#include <array>

namespace vantrel_core::random_draw {

std::string hex_id(vantrel_core::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill_bytes(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string code(vantrel_core::RandomSource& random, std::uint32_t length) {
  std::string out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint8_t byte = 0;
    do {
      random.fill_bytes(std::span<std::uint8_t>(&byte, 1));
    } while (byte > 237);
    out.push_back(kCodeAlphabet[byte % kCodeAlphabet.size()]);
  }
  return out;
}

}  // namespace vantrel_core::random_draw
