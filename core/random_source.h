// The source of the policy core's only randomness (unlock codes, attempt ids, spent emergency-break ids). The
// daemon supplies one over the operating system's secure random generator; tests script it.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel_core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte of `out`. An implementation that cannot draw secure bytes must not return weak ones: it
  // stops the process instead.
  virtual void fill_bytes(std::span<std::uint8_t> out) = 0;
};

}  // namespace vantrel_core
