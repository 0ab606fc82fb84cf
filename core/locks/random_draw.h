// The core's only uses of randomness: unlock codes and the ids of attempts and spent emergency breaks. All of
// it comes through the caller's RandomSource, so tests can script it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/random_source.h"
#include "shared/runtime/error.h"

namespace vantrel_core::random_draw {

// The characters of an unlock code: no look-alikes (no I, O, 0, 1, 8, lower-case l, ...). Codes are
// case-sensitive.
inline constexpr std::string_view kCodeAlphabet = "ADEFGHJLMNQRTabdefghijmnqrt2345679";

// 16 random bytes written as 32 lower-case hexadecimal digits, in order.
std::string hex_id(vantrel_core::RandomSource& random);
// The same, or the source's failure: for ids that must not be issued from a failed source.
vantrel_runtime::Result<std::string> try_hex_id(vantrel_core::RandomSource& random);

// A code of `length` characters from kCodeAlphabet. Bytes above 237 are redrawn so that the 238 accepted
// values (7 x 34) map uniformly onto the alphabet. Fails when the source cannot deliver: no code is
// ever made of anything but its bytes.
vantrel_runtime::Result<std::string> code(vantrel_core::RandomSource& random, std::uint32_t length);

}  // namespace vantrel_core::random_draw
