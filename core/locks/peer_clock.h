// A break that another device granted is clamped to what this device's own lock allows, and a
// committed session running here is protected from being cut short by a peer's copy.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain.h"

namespace vantrel_core::peer_clock {

// Longest break or emergency break a peer's copy can claim, in seconds.
inline constexpr std::uint32_t kMaxServedBreakSeconds = 7200;

// Clamps the incoming profile's `disabled_until_unix` for an open-ended or unexpired code lock
// without partner approval. Returns the record of the judgement when a clamp applies.
std::optional<ServedBreak> clamp_peer_break(domain::Profile& incoming, std::uint64_t now,
                                            const std::optional<ServedBreak>& previous);

// Puts this device's committed session into the incoming copy when the copy would shorten,
// uncommit or re-rhythm it. True when it did.
bool hold_committed_session(const domain::Profile& local, domain::Profile& incoming, std::uint64_t now);

}  // namespace vantrel_core::peer_clock
