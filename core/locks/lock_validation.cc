#include "core/locks/lock_validation.h"

#include <openssl/crypto.h>

#include <charconv>

#include "core/locks/code_shape.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_text.h"
#include "core/locks/password_hash.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::lock_policy {
namespace {

// The limits the checks apply, in seconds and characters; the texts state them in minutes and hours.
constexpr std::uint32_t kMaxCodeLength = 256;
constexpr std::uint32_t kMaxGroupDelay = 600;
constexpr std::uint64_t kMinEndDatedTyping = 300;
constexpr std::uint32_t kMinBreak = 60;
constexpr std::uint32_t kMaxBreak = 7200;
constexpr std::uint32_t kMaxCooldown = 86400;
constexpr std::uint32_t kMaxEmergencyCount = 10;
constexpr std::size_t kMaxSpentIds = 10;
constexpr std::size_t kMaxSpentIdBytes = 64;
constexpr std::uint32_t kMaxHold = 180;
constexpr std::uint32_t kMinRelock = 60;
constexpr std::uint32_t kMaxRelock = 86400;
// The longest text a random-text lock may ask for: an unlock must carry it to the daemon, whose requests
// are bounded at 4 MiB, so a longer one could never be typed.
constexpr std::size_t kMaxRandomText = 1 << 20;

bool in_range(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return v >= lo && v <= hi;
}

std::unexpected<CoreLockError> refuse(CoreLockError::Kind kind) {
  return std::unexpected(CoreLockError{kind});
}

// An unsigned decimal with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string CoreLockError::message() const {
  switch (kind) {
    case EmptyPassword:
      return "password lock requires a non-empty password";
    case ChallengeMismatch:
      return "random-text challenge mismatch";
    case CodeLength:
      return "a code lock needs a code between 1 and 256 characters";
    case GroupDelay:
      return "a code lock's wait between groups can be at most 10 minutes";
    case EndDateCodeTooQuick:
      return "a lock with an end date needs a code that takes at least 5 minutes to type \xE2\x80\x94 make "
             "it "
             "longer or add a wait between groups";
    case EndDateNotInFuture:
      return "the end date must be in the future";
    case BreakCodeShape:
      return "a break code needs between 1 and 256 characters and at most 10 minutes between groups";
    case BreakLength:
      return "a break lasts between 1 minute and 2 hours";
    case BreakCodeTooSlow:
      return "a break code can take at most half as long to type as the unlock code \xE2\x80\x94 make it "
             "shorter "
             "or the unlock code longer, or turn breaks off";
    case BreakCooldown:
      return "the time between breaks can be at most 24 hours";
    case EmergencyStock:
      return "a lock has at most 10 emergency breaks, each lasting between 1 minute and 2 hours";
    case HoldTooLong:
      return "a hold to turn off lasts at most 180 seconds";
    case HoldBreakLength:
      return "a break bought by a hold lasts between 1 minute and 24 hours";
    case OffHold:
      return "turning off by holding takes longer than the break's hold, and at most 180 seconds";
    case NothingToType:
      return "a random-text lock needs a text to type or a length of at least 1 character";
    case TextTooLong:
      return "a random-text lock asks for at most 1048576 characters";
  }
  return "invalid lock";
}

bool emergency_stock_within_limits(const domain::CodeLockEmergency& stock) {
  if (stock.count > kMaxEmergencyCount) return false;
  if (stock.count != 0 && !in_range(stock.emergency_seconds, kMinBreak, kMaxBreak)) return false;
  if (stock.spent_ids.size() > kMaxSpentIds) return false;
  for (const auto& id : stock.spent_ids)
    if (id.empty() || id.size() > kMaxSpentIdBytes) return false;
  return true;
}

bool break_code_within_ceiling(const domain::CodeLock& lock) {
  std::uint64_t brk = code_shape::typing_seconds(lock.breaks.break_code);
  std::uint64_t doubled = brk > UINT64_MAX / 2 ? UINT64_MAX : brk * 2;
  return doubled <= code_shape::typing_seconds(lock.unlock_code);
}

LockCheck validate_code_lock(const domain::CodeLock& lock) {
  if (!in_range(lock.unlock_code.length, 1, kMaxCodeLength)) return refuse(CoreLockError::CodeLength);
  if (lock.unlock_code.group_delay_seconds > kMaxGroupDelay) return refuse(CoreLockError::GroupDelay);
  if (lock_kinds::nonzero(lock.ends_at_unix) &&
      code_shape::typing_seconds(lock.unlock_code) < kMinEndDatedTyping)
    return refuse(CoreLockError::EndDateCodeTooQuick);
  if (!emergency_stock_within_limits(lock.emergency)) return refuse(CoreLockError::EmergencyStock);
  const auto& b = lock.breaks;
  // The break settings of a lock without breaks are not in force, so they are not held to any limit.
  if (!b.enabled) return {};
  if (!in_range(b.break_code.length, 1, kMaxCodeLength) || b.break_code.group_delay_seconds > kMaxGroupDelay)
    return refuse(CoreLockError::BreakCodeShape);
  if (!in_range(b.break_seconds, kMinBreak, kMaxBreak)) return refuse(CoreLockError::BreakLength);
  if (b.cooldown_seconds > kMaxCooldown) return refuse(CoreLockError::BreakCooldown);
  if (!break_code_within_ceiling(lock)) return refuse(CoreLockError::BreakCodeTooSlow);
  return {};
}

LockCheck validate_hold_lock(const domain::HoldLock& lock) {
  if (lock.hold_seconds > kMaxHold) return refuse(CoreLockError::HoldTooLong);
  if (lock.relock_seconds != 0) {
    if (!in_range(lock.relock_seconds, kMinRelock, kMaxRelock)) return refuse(CoreLockError::HoldBreakLength);
    if (lock.off_hold_seconds <= lock.hold_seconds || lock.off_hold_seconds > kMaxHold)
      return refuse(CoreLockError::OffHold);
  } else if (lock.off_hold_seconds != 0) {
    return refuse(CoreLockError::OffHold);
  }
  if (!emergency_stock_within_limits(lock.emergency)) return refuse(CoreLockError::EmergencyStock);
  return {};
}

LockCheck validate_profile_lock(const std::optional<domain::LockType>& lock) {
  if (!lock) return {};
  if (const auto* c = lock_kinds::as<domain::CodeLock>(*lock)) return validate_code_lock(*c);
  if (const auto* p = lock_kinds::as<domain::PasswordLock>(*lock)) {
    if (vantrel_runtime::trim_white_space(p->password).empty()) return refuse(CoreLockError::EmptyPassword);
    return {};
  }
  if (const auto* h = lock_kinds::as<domain::HoldLock>(*lock)) return validate_hold_lock(*h);
  return {};
}

LockCheck validate_authored_lock(const std::optional<domain::LockType>& lock) {
  if (auto check = validate_profile_lock(lock); !check) return check;
  const auto* r = lock ? lock_kinds::as<domain::RandomTextLock>(*lock) : nullptr;
  if (r == nullptr) return {};
  if (r->challenge.empty() && r->length == 0) return refuse(CoreLockError::NothingToType);
  // Only what applies is bounded: a stored text is what is typed, otherwise the length is.
  if (r->challenge.empty() ? r->length > kMaxRandomText : r->challenge.size() > kMaxRandomText)
    return refuse(CoreLockError::TextTooLong);
  return {};
}

LockCheck validate_authored_end_date(const std::optional<domain::LockType>& current,
                                     const std::optional<domain::LockType>& proposed, std::uint64_t now) {
  const auto* p = lock_kinds::code(proposed);
  if (p == nullptr) return {};
  auto end = lock_kinds::nonzero(p->ends_at_unix);
  if (!end) return {};
  if (const auto* c = lock_kinds::code(current)) {
    if (lock_kinds::nonzero(c->ends_at_unix) == end) return {};
  }
  if (now >= *end) return refuse(CoreLockError::EndDateNotInFuture);
  return {};
}

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

LockCheck verify_random_text_challenge(const domain::RandomTextLock& lock, std::string_view typed) {
  if (!lock.challenge.empty()) {
    if (secrets_equal(typed, lock.challenge)) return {};
  } else if (!typed.empty() && typed.size() == lock.length) {
    // No challenge was stored (the page creates these): the price is typing that many characters.
    return {};
  } else if (lock.length == 0) {
    // Nothing to type at all: a lock no text could open would be one without a way out.
    return {};
  }
  return refuse(CoreLockError::ChallengeMismatch);
}

std::optional<std::uint32_t> parse_hh_mm_to_minutes(std::string_view text) {
  text = vantrel_runtime::trim_white_space(text);
  std::size_t colon = text.find(':');
  std::string_view hours_part = text.substr(0, colon);
  auto hours = parse_u32(hours_part);
  if (!hours) return std::nullopt;
  std::uint32_t minutes = 0;
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    std::string_view minutes_part = rest.substr(0, rest.find(':'));
    minutes = parse_u32(minutes_part).value_or(0);
  }
  return std::min<std::uint32_t>(*hours, 23) * 60 + std::min<std::uint32_t>(minutes, 59);
}

bool time_range_unlock_allowed(const domain::TimeRangeLock& lock, std::uint32_t m) {
  std::uint32_t s = parse_hh_mm_to_minutes(lock.start_time).value_or(m);
  std::uint32_t e = parse_hh_mm_to_minutes(lock.end_time).value_or(m);
  if (s == e) return true;
  if (s < e) return m < s || m >= e;
  return e <= m && m < s;
}

bool hold_has_breaks(const domain::HoldLock& lock) {
  return lock.relock_seconds != 0 && lock.off_hold_seconds > lock.hold_seconds &&
         lock.off_hold_seconds <= kMaxHold;
}

std::uint32_t turn_off_hold_seconds(const domain::HoldLock& lock) {
  return hold_has_breaks(lock) ? lock.off_hold_seconds : lock.hold_seconds;
}

std::uint32_t required_hold_seconds(const domain::HoldLock& lock, bool for_break) {
  return for_break ? lock.hold_seconds : turn_off_hold_seconds(lock);
}

bool unlock_satisfied(const domain::Profile& profile, const UnlockCredentials& cr, const UnlockClock& clock) {
  if (cr.partner_approved && profile.require_partner_approval) return true;
  if (!profile.lock || lock_kinds::is_none(*profile.lock)) return true;
  const domain::LockType& lock = *profile.lock;
  if (const auto* t = lock_kinds::as<domain::TimerLock>(lock))
    return t->expires_at_unix && clock.now_unix >= *t->expires_at_unix;
  if (const auto* r = lock_kinds::as<domain::TimeRangeLock>(lock))
    return time_range_unlock_allowed(*r, clock.minute_of_day);
  if (const auto* r = lock_kinds::as<domain::RandomTextLock>(lock))
    return cr.typed_text && verify_random_text_challenge(*r, *cr.typed_text).has_value();
  if (const auto* p = lock_kinds::as<domain::PasswordLock>(lock))
    return cr.typed_text && password_hash::password_matches(p->password, *cr.typed_text);
  if (const auto* c = lock_kinds::as<domain::CodeLock>(lock)) {
    if (auto end = lock_kinds::nonzero(c->ends_at_unix); end && clock.now_unix >= *end) return true;
    return cr.completed_attempt &&
           cr.completed_attempt->pays_for(unlock_attempt::AttemptPurpose::Unlock, profile);
  }
  if (const auto* h = lock_kinds::as<domain::HoldLock>(lock)) {
    std::uint32_t required = required_hold_seconds(*h, cr.for_break);
    if (required == 0) return true;
    return cr.hold_confirmed && cr.held_seconds >= required;
  }
  return false;  // unrecognised: this build cannot tell what would open it
}

bool unlock_satisfied(bool for_break, const domain::Profile& profile,
                      const std::optional<std::string>& typed_text, bool hold_confirmed,
                      std::uint32_t held_seconds,
                      const std::optional<unlock_attempt::CompletedAttempt>& completed_attempt,
                      bool partner_approved, const UnlockClock& clock) {
  UnlockCredentials cr{for_break,    typed_text,        hold_confirmed,
                       held_seconds, completed_attempt, partner_approved};
  return unlock_satisfied(profile, cr, clock);
}

}  // namespace vantrel_core::lock_policy
