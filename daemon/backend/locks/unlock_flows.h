// The records of the backend's ways out of a profile: the credential a request offers, the session
// plan, the progress of a typed code, and the per-lock check of a credential. The flows themselves
// are `Backend` operations (switching off, breaks, sessions, unlock attempts, emergency breaks).
//
// Secrets: a password, a typed text and an approval token never reach a log line or a text form;
// `describe` writes them as "<redacted>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/domain.h"
#include "core/locks/completed_attempt.h"
#include "core/locks/emergency.h"
#include "core/locks/lock_policy.h"
#include "core/locks/unlock_attempt.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend {

// ---- The offered credential (the protobuf UnlockData's four cases)
struct PasswordUnlock {
  std::string password;  // secret
};
struct RandomTextUnlock {
  std::string text;  // secret
};
struct PartnerApprovalUnlock {
  std::string approval_token;  // secret
};
struct HoldUnlock {
  std::uint32_t held_seconds = 0;
};
using UnlockDataType = std::variant<PasswordUnlock, RandomTextUnlock, PartnerApprovalUnlock, HoldUnlock>;
using OfferedCredential = std::optional<UnlockDataType>;

// The debug form for log lines: the variant's name and its non-secret value; password, typed text
// and token as "<redacted>". "None" when nothing is offered.
std::string describe(const OfferedCredential& credential);
// The trace label: "password", "random_text", "partner_approval", "hold" or "none".
std::string_view unlock_kind(const OfferedCredential& credential);

// The clock a credential check reads: Unix seconds (0 before 1970) and the local minute of the day.
struct CredentialClock {
  std::uint64_t now_unix = 0;
  std::uint32_t minute_of_day = 0;
};

// An offered password already checked against a password lock's hash (outside the catalog lock, where
// the slow check belongs): the hash it was checked against and the answer.
struct PasswordVerdict {
  std::string hash;
  bool matches = false;
};

// Whether `credential` pays for turning off (or, with `for_break`, pausing) a profile with `lock`:
// nothing when it does, else the refusal the desktop application shows. Text comparisons run in time
// independent of where the texts differ. A password is judged by `verdict` when one is given (ABORTED
// when it was checked against another hash than the lock's now), else checked here.
std::optional<vantrel_runtime::Error> unlock_credentials_satisfied(const vantrel_core::domain::LockType& lock,
                                                                   const OfferedCredential& credential,
                                                                   bool for_break,
                                                                   const CredentialClock& clock,
                                                                   const PasswordVerdict* verdict = nullptr);

// ---- Partner approvals
using vantrel_core::lock_policy::ApprovalPrecheck;
enum class ApprovalAction : std::uint8_t { TurnOff = 0, Break = 1 };

// ---- Sessions
struct PomodoroPlan {
  std::uint32_t cycles = 0;
  std::uint32_t work_seconds = 0;
  std::uint32_t rest_seconds = 0;
};
// A fixed length in seconds, or a Pomodoro plan.
using SessionPlan = std::variant<std::uint64_t, PomodoroPlan>;

// cycles x work + (cycles - 1) x rest, or nothing when a value is 0 or the total does not fit in
// 64 bits.
std::optional<std::uint64_t> pomodoro_total_seconds(const PomodoroPlan& plan);

struct SessionWindow {
  std::uint64_t started_at_unix = 0;
  std::uint64_t until_unix = 0;
};

// ---- Unlock attempts
using vantrel_core::unlock_attempt::AttemptPurpose;
using vantrel_core::unlock_attempt::AttemptView;
using vantrel_core::unlock_attempt::CompletedAttempt;

struct AttemptRunning {
  AttemptView view;
  bool mismatch = false;  // the group just submitted was wrong
};

struct RestockResult {
  enum class Outcome : std::uint8_t { Unchanged = 0, Refilled = 1, NoRestock = 2 };
  std::uint64_t restock_generation = 0;
  std::uint32_t emergency_remaining = 0;
  Outcome outcome = Outcome::NoRestock;
};

struct AttemptFinished {
  std::optional<std::uint64_t> break_until_unix;
  std::optional<RestockResult> restock;
  bool unlocked = false;
  AttemptPurpose purpose = AttemptPurpose::Unlock;
};

using UnlockAttemptProgress = std::variant<AttemptRunning, AttemptFinished>;

// ---- Emergency breaks
using vantrel_core::emergency::EmergencyBreak;
using vantrel_core::emergency::RestockOutcome;

// The texts the flows answer with, as the desktop application shows them.
namespace flow_text {
inline constexpr std::string_view kCommitted = "This session was committed to and cannot be ended early.";
inline constexpr std::string_view kProfileLocked = "Profile is locked";
inline constexpr std::string_view kNewerLock =
    "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this device "
    "to turn it on or off here.";
inline constexpr std::string_view kCodeTurnOff =
    "This profile turns off only by typing the code it issues, one group at a time";
inline constexpr std::string_view kHoldToRefill = "Hold for the full time to refill your emergency breaks.";
std::string profile_not_found(std::string_view id);  // "Profile with id '{}' not found"
inline constexpr std::string_view kPasswordChanged =
    "This profile's password changed while the password was being checked; try again";
// "Too many wrong passwords: try again in 1 second" (seconds below two minutes, else whole minutes,
// rounded up).
std::string wait_before_next_password(std::uint64_t seconds);
}  // namespace flow_text

// The degraded lockdown stands for stores the daemon cannot trust. While it stands it is judged as a
// profile whose lock nothing opens: no request switches it off, pauses it, runs a session on it or
// saves over it, and it ends only as the stores' rules end it (a start that finds them trusted).
// FAILED_PRECONDITION "Profile is locked" for its id; nothing for any other.
std::optional<vantrel_runtime::Error> lockdown_refusal(std::string_view profile_id);

// The lower-case name of a status code for a span's `error.type` ("failed_precondition", ...).
std::string_view error_type_name(vantrel_runtime::ErrorCode code);

}  // namespace vantrel_daemon_backend
