// Arithmetic of a generated code's shape: how it splits into groups and how long it takes to type. Shared by
// the unlock attempts (which reveal one group at a time) and lock validation (which bounds the typing time).
#pragma once

#include <cstdint>

#include "core/domain.h"

namespace vantrel_core::code_shape {

// `group_size` when it lies in 1..length, otherwise the whole length (one group).
inline std::uint32_t effective_group_size(const domain::CodeShape& shape) {
  return (shape.group_size >= 1 && shape.group_size <= shape.length) ? shape.group_size : shape.length;
}

// ceil(length / effective group size); a code of length 0 has no groups.
inline std::uint32_t group_count(const domain::CodeShape& shape) {
  if (shape.length == 0) return 0;
  std::uint32_t g = effective_group_size(shape);
  return shape.length / g + (shape.length % g != 0 ? 1 : 0);
}

// Seconds a person needs to type the code: 0.3 s a character rounded up, plus the waits between groups.
// Computed in 64 bits so no shape of 32-bit fields can overflow it.
inline std::uint64_t typing_seconds(const domain::CodeShape& shape) {
  std::uint64_t chars = (3ull * shape.length + 9) / 10;
  std::uint64_t groups = group_count(shape);
  std::uint64_t gaps = groups > 0 ? groups - 1 : 0;
  return chars + static_cast<std::uint64_t>(shape.group_delay_seconds) * gaps;
}

}  // namespace vantrel_core::code_shape
