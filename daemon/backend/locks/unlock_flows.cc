#include "daemon/backend/locks/unlock_flows.h"

#include <limits>

#include "core/locks/lock_kinds.h"
#include "core/locks/lock_validation.h"
#include "core/locks/password_hash.h"
#include "daemon/backend/storage/lockdown_store.h"

namespace vantrel_daemon_backend {

namespace lk = vantrel_core::lock_kinds;
namespace lp = vantrel_core::lock_policy;
namespace password_hash = vantrel_core::password_hash;
namespace domain = vantrel_core::domain;
using vantrel_runtime::Error;
using vantrel_runtime::ErrorCode;

namespace {

Error invalid(std::string_view text) {
  return Error(std::string(text), ErrorCode::InvalidArgument);
}
Error precondition(std::string_view text) {
  return Error(std::string(text), ErrorCode::FailedPrecondition);
}
Error denied(std::string_view text) {
  return Error(std::string(text), ErrorCode::PermissionDenied);
}

}  // namespace

std::optional<Error> lockdown_refusal(std::string_view profile_id) {
  if (!storage::is_reserved_profile_id(profile_id)) return std::nullopt;
  return precondition(flow_text::kProfileLocked);
}

std::string flow_text::profile_not_found(std::string_view id) {
  return "Profile with id '" + std::string(id) + "' not found";
}

std::string flow_text::wait_before_next_password(std::uint64_t seconds) {
  std::string amount;
  if (seconds < 120) {
    amount = std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  } else {
    amount = std::to_string((seconds + 59) / 60) + " minutes";
  }
  return "Too many wrong passwords: try again in " + amount;
}

std::string_view error_type_name(ErrorCode code) {
  static constexpr std::string_view kNames[] = {
      "ok",        "cancelled",      "unknown",           "invalid_argument",   "deadline_exceeded",
      "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
      "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
      "data_loss", "unauthenticated"};
  const auto i = static_cast<int>(code);
  return i >= 0 && i <= 16 ? kNames[i] : "unknown";
}

std::string describe(const OfferedCredential& credential) {
  if (!credential) return "None";
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PasswordUnlock>) return "Password(<redacted>)";
        if constexpr (std::is_same_v<T, RandomTextUnlock>) return "RandomText(<redacted>)";
        if constexpr (std::is_same_v<T, PartnerApprovalUnlock>) return "PartnerApproval(<redacted>)";
        if constexpr (std::is_same_v<T, HoldUnlock>) return "Hold(" + std::to_string(c.held_seconds) + ")";
      },
      *credential);
}

std::string_view unlock_kind(const OfferedCredential& credential) {
  if (!credential) return "none";
  switch (credential->index()) {
    case 0:
      return "password";
    case 1:
      return "random_text";
    case 2:
      return "partner_approval";
    default:
      return "hold";
  }
}

std::optional<Error> unlock_credentials_satisfied(const domain::LockType& lock,
                                                  const OfferedCredential& credential, bool for_break,
                                                  const CredentialClock& clock,
                                                  const PasswordVerdict* verdict) {
  if (lk::is_none(lock)) return std::nullopt;
  if (const auto* t = lk::as<domain::TimerLock>(lock)) {
    if (credential) return invalid("Timer locks do not take an unlock payload");
    if (t->expires_at_unix && clock.now_unix >= *t->expires_at_unix) return std::nullopt;
    return precondition("Timer lock is still active");
  }
  if (const auto* r = lk::as<domain::TimeRangeLock>(lock)) {
    if (credential) return invalid("Time-range locks do not take an unlock payload");
    if (lp::time_range_unlock_allowed(*r, clock.minute_of_day)) return std::nullopt;
    return precondition(
        "Time-range lock applies during the locked hours \u2014 try again outside that schedule");
  }
  if (const auto* r = lk::as<domain::RandomTextLock>(lock)) {
    const auto* typed = credential ? std::get_if<RandomTextUnlock>(&*credential) : nullptr;
    if (typed == nullptr) return invalid("Correct random-text credential required for unlock");
    if (lp::verify_random_text_challenge(*r, typed->text)) return std::nullopt;
    return denied("Random-text challenge mismatch");
  }
  if (const auto* p = lk::as<domain::PasswordLock>(lock)) {
    const auto* typed = credential ? std::get_if<PasswordUnlock>(&*credential) : nullptr;
    if (typed == nullptr) return invalid("Correct password credential required for unlock");
    if (verdict != nullptr && !lp::secrets_equal(verdict->hash, p->password))
      return Error(std::string(flow_text::kPasswordChanged), ErrorCode::Aborted);
    const bool matches =
        verdict != nullptr ? verdict->matches : password_hash::password_matches(p->password, typed->password);
    if (matches) return std::nullopt;
    return denied("Password does not match");
  }
  if (const auto* c = lk::as<domain::CodeLock>(lock)) {
    if (c->breaks.enabled)
      return precondition("A break on this profile is bought by typing its break code, one group at a time");
    return precondition(
        "This profile doesn't allow breaks \u2014 type its code to turn it off, or ask a partner");
  }
  if (const auto* h = lk::as<domain::HoldLock>(lock)) {
    const std::uint32_t required = lp::required_hold_seconds(*h, for_break);
    if (!credential) {
      if (required == 0) return std::nullopt;
      return invalid("Hold the switch to turn this profile off");
    }
    const auto* held = std::get_if<HoldUnlock>(&*credential);
    if (held == nullptr) return invalid("Hold the switch to turn this profile off");
    if (required == 0 || held->held_seconds >= required) return std::nullopt;
    return precondition(
        "This profile's hold to turn off is longer now \u2014 hold it again for the full time");
  }
  return precondition(flow_text::kNewerLock);
}

std::optional<std::uint64_t> pomodoro_total_seconds(const PomodoroPlan& plan) {
  if (plan.cycles == 0 || plan.work_seconds == 0 || plan.rest_seconds == 0) return std::nullopt;
  // cycles x work + (cycles - 1) x rest; each product of two 32-bit values fits in 64 bits, the sum
  // may not.
  const std::uint64_t work = std::uint64_t{plan.cycles} * plan.work_seconds;
  const std::uint64_t rest = std::uint64_t{plan.cycles - 1} * plan.rest_seconds;
  if (work > std::numeric_limits<std::uint64_t>::max() - rest) return std::nullopt;
  return work + rest;
}

}  // namespace vantrel_daemon_backend
