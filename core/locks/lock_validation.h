// Limits every lock definition must keep, and whether the credentials offered with an unlock request open a
// profile's lock. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain.h"
#include "core/locks/completed_attempt.h"
#include "shared/runtime/error.h"

namespace vantrel_core::lock_policy {

// A broken lock limit, with the text the user sees. Numbered as callers report them.
struct CoreLockError {
  enum Kind : std::uint8_t {
    EmptyPassword = 0,
    ChallengeMismatch = 1,
    CodeLength = 2,
    GroupDelay = 3,
    EndDateCodeTooQuick = 4,
    EndDateNotInFuture = 5,
    BreakCodeShape = 6,
    BreakLength = 7,
    BreakCodeTooSlow = 8,
    BreakCooldown = 9,
    EmergencyStock = 10,
    HoldTooLong = 11,
    HoldBreakLength = 12,
    OffHold = 13,
    NothingToType = 14,
    TextTooLong = 15,
  };
  Kind kind;

  bool operator==(const CoreLockError&) const = default;
  std::string message() const;
  vantrel_runtime::Error to_error() const { return vantrel_runtime::Error(message()); }
};

using LockCheck = std::expected<void, CoreLockError>;

LockCheck validate_profile_lock(const std::optional<domain::LockType>& lock);
// What a lock being created or changed must keep besides validate_profile_lock's limits: a random-text
// lock without a stored text needs a length, since no text of length 0 could ever open it. A stored
// lock is read with validate_profile_lock alone, so one saved before this check still loads.
LockCheck validate_authored_lock(const std::optional<domain::LockType>& lock);
LockCheck validate_code_lock(const domain::CodeLock& lock);
// Hold-lock limits: hold at most 180 s; with breaks (relock not 0) the relock in 60..86400 and the turn-off
// hold above the break's hold and at most 180 s; without breaks no turn-off hold; emergency limits.
LockCheck validate_hold_lock(const domain::HoldLock& lock);
// Emergency-stock limits shared by code and hold locks.
bool emergency_stock_within_limits(const domain::CodeLockEmergency& stock);

// Twice the break code's typing time is at most the unlock code's.
bool break_code_within_ceiling(const domain::CodeLock& lock);

// A newly authored end date must lie in the future; an unchanged one may lie in the past.
LockCheck validate_authored_end_date(const std::optional<domain::LockType>& current,
                                     const std::optional<domain::LockType>& proposed, std::uint64_t now);

// The clock an unlock decision reads: Unix seconds and the local minute of the day (0..1439).
struct UnlockClock {
  std::uint64_t now_unix = 0;
  std::uint32_t minute_of_day = 0;
};

// What the client offered with an unlock request.
struct UnlockCredentials {
  bool for_break = false;
  std::optional<std::string> typed_text;  // a secret: never logged
  bool hold_confirmed = false;
  std::uint32_t held_seconds = 0;
  std::optional<unlock_attempt::CompletedAttempt> completed_attempt;
  bool partner_approved = false;  // a verified approval accompanies the request
};

bool unlock_satisfied(const domain::Profile& profile, const UnlockCredentials& credentials,
                      const UnlockClock& clock);

// The spelled-out form of the interface: same answer as the record form above.
bool unlock_satisfied(bool for_break, const domain::Profile& profile,
                      const std::optional<std::string>& typed_text, bool hold_confirmed,
                      std::uint32_t held_seconds,
                      const std::optional<unlock_attempt::CompletedAttempt>& completed_attempt,
                      bool partner_approved, const UnlockClock& clock);

// The typed text must equal the stored challenge byte for byte. A lock without a stored challenge takes any
// text of exactly `length` bytes that is not empty: the price is the typing itself. A lock with neither
// (which validate_authored_lock refuses, but a store may hold) asks for nothing to be typed: any text
// offered opens it, so that it is never a lock without a way out.
LockCheck verify_random_text_challenge(const domain::RandomTextLock& lock, std::string_view typed);

// Unlocking is allowed outside the daily hours in which the lock holds.
bool time_range_unlock_allowed(const domain::TimeRangeLock& lock, std::uint32_t minute_of_day);

// "HH:MM" (lenient: hours and minutes clamped to 23 and 59, a bad minutes part counts as 0) to a minute of
// the day.
std::optional<std::uint32_t> parse_hh_mm_to_minutes(std::string_view text);

// Compares two secrets in time that does not depend on where they differ.
bool secrets_equal(std::string_view a, std::string_view b);

// The hold a hold lock asks for: the turn-off hold when breaks exist and the request is not for a break,
// otherwise the break's hold.
std::uint32_t required_hold_seconds(const domain::HoldLock& lock, bool for_break);

// The hold lock has breaks: a short hold buys a break, a longer one (at most 180 s) turns the profile off.
bool hold_has_breaks(const domain::HoldLock& lock);

// The hold that turns the profile off: `off_hold_seconds` when the lock has breaks, otherwise `hold_seconds`.
std::uint32_t turn_off_hold_seconds(const domain::HoldLock& lock);

}  // namespace vantrel_core::lock_policy
