#include "core/locks/lock_breaks.h"

#include <algorithm>

#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"
#include "core/locks/lock_validation.h"

namespace vantrel_core::lock_policy {

using lock_kinds::nonzero;

std::optional<std::uint64_t> later_break_end(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  a = nonzero(a);
  b = nonzero(b);
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

Cooling code_lock_break_cooling_until(const domain::Profile& profile, std::uint64_t now) {
  const auto* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr) return {};
  auto reference = later_break_end(profile.disabled_until_unix, lock->breaks.last_break_ended_unix);
  if (!reference) return {};
  std::uint64_t end = saturating_add(*reference, lock->breaks.cooldown_seconds);
  return Cooling{now < end, end};
}

std::optional<std::uint32_t> code_lock_break_seconds(const domain::Profile& profile,
                                                     const unlock_attempt::CompletedAttempt& attempt,
                                                     std::uint64_t now) {
  const auto* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr || attempt.purpose != unlock_attempt::AttemptPurpose::Break) return std::nullopt;
  if (attempt.profile_id != profile.id || !(attempt.shape == lock->breaks.break_code)) return std::nullopt;
  if (!lock->breaks.enabled) return std::nullopt;
  if (code_lock_break_cooling_until(profile, now).cooling) return std::nullopt;
  std::uint32_t seconds = lock->breaks.break_seconds;
  if (seconds < 60 || seconds > 7200) return std::nullopt;
  return seconds;
}

domain::Profile& record_break_end(domain::Profile& profile, std::uint64_t t) {
  auto* lock = lock_kinds::code(profile.lock);
  auto disabled = nonzero(profile.disabled_until_unix);
  if (lock == nullptr || !disabled || t == 0) return profile;
  std::uint64_t end = std::min(t, *disabled);
  lock->breaks.last_break_ended_unix = later_break_end(lock->breaks.last_break_ended_unix, end);
  return profile;
}

domain::Profile& apply_paid_session_end(domain::Profile& profile, std::uint64_t now) {
  record_break_end(profile, now);
  profile.session.reset();
  profile.disabled_until_unix.reset();
  return profile;
}

std::uint64_t clamp_break_paid_by_lock(const std::optional<domain::LockType>& lock, bool full_hold,
                                       std::uint32_t held_seconds, std::uint64_t requested_seconds) {
  const auto* h = lock_kinds::hold(lock);
  if (h == nullptr || !hold_has_breaks(*h)) return requested_seconds;
  if (full_hold && held_seconds >= h->off_hold_seconds) return requested_seconds;
  return std::min<std::uint64_t>(h->relock_seconds, requested_seconds);
}

bool code_lock_ended(const domain::CodeLock& lock, std::uint64_t now) {
  auto end = nonzero(lock.ends_at_unix);
  return end && now >= *end;
}

bool lock_lapsed(const std::optional<domain::LockType>& lock, std::uint64_t now) {
  if (const auto* t = lock_kinds::as<domain::TimerLock>(lock))
    return t->expires_at_unix && now >= *t->expires_at_unix;
  if (const auto* c = lock_kinds::code(lock)) return code_lock_ended(*c, now);
  return false;
}

void carry_host_state(const std::optional<domain::LockType>& from, std::optional<domain::LockType>& into) {
  if (const auto* f = lock_kinds::code(from)) {
    if (auto* i = lock_kinds::code(into)) {
      i->breaks.last_break_ended_unix = f->breaks.last_break_ended_unix;
      i->emergency.restock_generation = f->emergency.restock_generation;
      i->emergency.spent_ids = f->emergency.spent_ids;
    }
    return;
  }
  if (const auto* f = lock_kinds::hold(from)) {
    if (auto* i = lock_kinds::hold(into)) {
      i->emergency.restock_generation = f->emergency.restock_generation;
      i->emergency.spent_ids = f->emergency.spent_ids;
    }
  }
}

std::optional<domain::LockType> lock_without_host_state(const std::optional<domain::LockType>& lock) {
  std::optional<domain::LockType> out = lock;
  if (auto* c = lock_kinds::code(out)) {
    c->breaks.last_break_ended_unix.reset();
    c->emergency.spent_ids.clear();
    c->emergency.restock_generation = 0;
  } else if (auto* h = lock_kinds::hold(out)) {
    h->emergency.spent_ids.clear();
    h->emergency.restock_generation = 0;
  }
  return out;
}

bool lock_is_same_lock(const std::optional<domain::LockType>& a, const std::optional<domain::LockType>& b) {
  auto absent_or_none = [](const std::optional<domain::LockType>& l) {
    return !l || lock_kinds::is_none(*l);
  };
  if (absent_or_none(a)) return absent_or_none(b);
  if (!b) return false;
  if (const auto* ca = lock_kinds::code(a)) {
    const auto* cb = lock_kinds::code(b);
    return cb != nullptr && *ca == *cb;
  }
  if (const auto* ha = lock_kinds::hold(a)) {
    const auto* hb = lock_kinds::hold(b);
    return hb != nullptr && ha->hold_seconds == hb->hold_seconds &&
           ha->relock_seconds == hb->relock_seconds && ha->off_hold_seconds == hb->off_hold_seconds &&
           ha->emergency == hb->emergency;
  }
  if (lock_kinds::is_unrecognised(*a)) return lock_kinds::is_unrecognised(*b);
  return lock_type_semantically_compatible(*a, *b) || lock_type_semantically_compatible(*b, *a);
}

bool lock_is_same_authored_lock(const std::optional<domain::LockType>& a,
                                const std::optional<domain::LockType>& b) {
  return lock_is_same_lock(lock_without_host_state(a), lock_without_host_state(b));
}

}  // namespace vantrel_core::lock_policy
