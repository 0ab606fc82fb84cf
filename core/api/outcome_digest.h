// A 64-bit digest of a compile outcome, so the executor can tell cheaply whether a run changed
// anything. The next wake-up time is deliberately not part of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/compile.h"

namespace vantrel_core::api {

// SipHash-1-3 (zero key) over the sorted ids and every field of the enforcement in declaration
// order, each list length-prefixed and each entry terminated by 0xFF so field borders stay apart.
std::uint64_t outcome_digest(const std::vector<std::string>& active_profile_ids,
                             const compile::CompiledEnforcement& enforcement);

}  // namespace vantrel_core::api
