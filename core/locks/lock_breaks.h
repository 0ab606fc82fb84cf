// Breaks, lapse and the per-device state of locks: how long a typed break lasts and when the next one may be
// taken, how the end of a break is recorded, how a break bought by a short hold is capped, when a timed lock
// has lapsed, and which parts of a lock belong to one device rather than to what the user authored.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain.h"
#include "core/locks/completed_attempt.h"

namespace vantrel_core::lock_policy {

// The later of two optional Unix times; 0 counts as absent.
std::optional<std::uint64_t> later_break_end(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

struct Cooling {
  bool cooling = false;
  std::uint64_t until = 0;  // meaningful only when a cool-down reference exists
  bool operator==(const Cooling&) const = default;
};

// For a code lock whose profile has had (or is on) a break: whether now is before the cool-down end, and that
// end.
Cooling code_lock_break_cooling_until(const domain::Profile& profile, std::uint64_t now);

// Length of the break a completed break-code attempt buys now, or none.
std::optional<std::uint32_t> code_lock_break_seconds(const domain::Profile& profile,
                                                     const unlock_attempt::CompletedAttempt& attempt,
                                                     std::uint64_t now);

// Records the end of the current break (at t when it ends early) in the code lock's `last_break_ended_unix`,
// which never moves backwards.
domain::Profile& record_break_end(domain::Profile& profile, std::uint64_t t);

// A completed unlock paid for ending the session: record the break end, drop the session and the break.
domain::Profile& apply_paid_session_end(domain::Profile& profile, std::uint64_t now);

// Caps a temporary disable paid for by a short hold at the break such a hold buys.
std::uint64_t clamp_break_paid_by_lock(const std::optional<domain::LockType>& lock, bool full_hold,
                                       std::uint32_t held_seconds, std::uint64_t requested_seconds);

bool code_lock_ended(const domain::CodeLock& lock, std::uint64_t now);
bool lock_lapsed(const std::optional<domain::LockType>& lock, std::uint64_t now);

// Copies one copy's per-device bookkeeping (break end, emergency generation and spent ids) into another copy
// of a lock of the same kind.
void carry_host_state(const std::optional<domain::LockType>& from, std::optional<domain::LockType>& into);
std::optional<domain::LockType> lock_without_host_state(const std::optional<domain::LockType>& lock);

bool lock_is_same_lock(const std::optional<domain::LockType>& a, const std::optional<domain::LockType>& b);
bool lock_is_same_authored_lock(const std::optional<domain::LockType>& a,
                                const std::optional<domain::LockType>& b);

}  // namespace vantrel_core::lock_policy
