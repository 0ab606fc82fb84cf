#include "core/locks/unlock_attempt.h"

#include <algorithm>

#include "core/locks/code_shape.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_text.h"
#include "core/locks/lock_validation.h"
#include "core/locks/random_draw.h"
#include "shared/runtime/try.h"

namespace vantrel_core::unlock_attempt {

std::string format_wait(std::uint64_t r) {
  if (r <= 59) return std::to_string(std::max<std::uint64_t>(r, 1)) + " s";
  std::uint64_t m = r / 60 + (r % 60 != 0 ? 1 : 0);
  if (m <= 59) return std::to_string(m) + " min";
  if (m % 60 == 0) return std::to_string(m / 60) + " h";
  return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

std::string AttemptError::message() const {
  switch (kind) {
    case NotCodeLocked:
      return "this profile doesn't turn off with a code";
    case NoBreaks:
      return "this profile doesn't allow breaks \xE2\x80\x94 type its code to turn it off, or ask a partner";
    case BreakCoolingDown:
      return "the next break is available in " + format_wait(remaining_seconds) +
             " \xE2\x80\x94 breaks on this profile are spaced apart";
    case NoEmergencyToRestock:
      return "this profile has no emergency breaks to refill \xE2\x80\x94 type its code to turn it off";
    case UntypableCode:
      return "this profile's code cannot be typed";
    case NoSuchAttempt:
      return "this code is no longer being typed; start again";
    case Expired:
      return "the code expired; start again with a new one";
    case TooFewGroups: {
      std::uint32_t more = typed > needed ? 0 : needed - typed;
      return "type " + std::to_string(more) + " more group" + (more == 1 ? "" : "s") +
             " of the code before taking a break instead";
    }
    case NotAnUnlockAttempt:
      return "only typing this profile's current code to turn it off can become a break";
    case RandomUnavailable:
      return "the OS CSPRNG is unavailable; refusing to issue a code";
  }
  return "unlock attempt refused";
}

namespace {

std::unexpected<AttemptError> refuse(AttemptError::Kind kind) {
  return std::unexpected(AttemptError{kind});
}

std::unexpected<AttemptError> cooling_down(const lock_policy::Cooling& c, std::uint64_t now) {
  AttemptError e{AttemptError::BreakCoolingDown};
  e.until = c.until;
  e.remaining_seconds = c.until - now;
  return std::unexpected(e);
}

}  // namespace

// ---- One attempt
// ------------------------------------------------------------------------------------------------

std::expected<UnlockAttempt, AttemptError> UnlockAttempt::begin(const domain::Profile& profile,
                                                                AttemptPurpose purpose,
                                                                vantrel_core::RandomSource& random,
                                                                std::uint64_t now) {
  const domain::CodeLock* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr) return refuse(AttemptError::NotCodeLocked);
  if (purpose == AttemptPurpose::Break) {
    if (!lock->breaks.enabled) return refuse(AttemptError::NoBreaks);
    auto cooling = lock_policy::code_lock_break_cooling_until(profile, now);
    if (cooling.cooling) return cooling_down(cooling, now);
  }
  if (purpose == AttemptPurpose::Restock && !emergency_stock_usable(lock->emergency))
    return refuse(AttemptError::NoEmergencyToRestock);
  const domain::CodeShape& shape = shape_for(*lock, purpose);
  if (shape.length < 1 || shape.length > 256) return refuse(AttemptError::UntypableCode);

  UnlockAttempt a;
  auto code = random_draw::code(random, shape.length);
  if (!code) return refuse(AttemptError::RandomUnavailable);
  auto id = random_draw::try_hex_id(random);
  if (!id) return refuse(AttemptError::RandomUnavailable);
  a.code = std::move(*code);
  a.attempt_id = std::move(*id);
  a.profile_id = profile.id;
  a.started_at_unix = now;
  a.restock_generation = lock->emergency.restock_generation;
  a.shape = shape;
  a.purpose = purpose;
  return a;
}

std::uint32_t UnlockAttempt::group_count() const {
  return code_shape::group_count(shape);
}

std::uint64_t UnlockAttempt::release_time() const {
  if (group_times.empty()) return started_at_unix;
  return saturating_add(group_times.back(), shape.group_delay_seconds);
}

std::uint64_t UnlockAttempt::expiry() const {
  return saturating_add(release_time(), kAttemptLifetimeSeconds);
}

std::string_view UnlockAttempt::group(std::uint32_t index) const {
  std::size_t size = code_shape::effective_group_size(shape);
  std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(index) * size, code.size());
  std::size_t to = std::min<std::size_t>(from + size, code.size());
  return std::string_view(code).substr(from, to - from);
}

AttemptView UnlockAttempt::view(std::uint64_t now) const {
  AttemptView v;
  v.attempt_id = attempt_id;
  v.purpose = purpose;
  v.groups_typed = groups_typed();
  v.group_count = group_count();
  v.code_length = shape.length;
  v.next_group_at_unix = release_time();
  v.expires_at_unix = expiry();
  v.waiting = now < v.next_group_at_unix;
  if (!v.waiting) v.group_text = std::string(group(v.groups_typed));
  return v;
}

// ---- The registry
// -----------------------------------------------------------------------------------------------

void UnlockAttempts::expire(std::uint64_t now) {
  std::erase_if(attempts_, [now](const auto& entry) { return entry.second.expiry() <= now; });
}

std::expected<AttemptView, AttemptError> UnlockAttempts::begin(const domain::Profile& profile,
                                                               AttemptPurpose purpose,
                                                               vantrel_core::RandomSource& random,
                                                               std::uint64_t now) {
  expire(now);
  auto attempt = VANTREL_TRY(UnlockAttempt::begin(profile, purpose, random, now));
  std::erase_if(attempts_, [&](const auto& entry) {
    return entry.second.profile_id == profile.id && entry.second.purpose == purpose;
  });
  AttemptView v = attempt.view(now);
  std::string id = attempt.attempt_id;
  attempts_.insert_or_assign(std::move(id), std::move(attempt));
  return v;
}

std::optional<AttemptView> UnlockAttempts::view(std::string_view attempt_id, std::uint64_t now) {
  expire(now);
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) return std::nullopt;
  return it->second.view(now);
}

std::optional<std::string> UnlockAttempts::profile_of(std::string_view attempt_id, std::uint64_t now) {
  expire(now);
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) return std::nullopt;
  return it->second.profile_id;
}

std::expected<SubmitOutcome, AttemptError> UnlockAttempts::submit(std::string_view attempt_id,
                                                                  std::string_view typed, std::uint64_t now) {
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) return refuse(AttemptError::NoSuchAttempt);
  UnlockAttempt& a = it->second;
  if (now >= a.expiry()) {
    attempts_.erase(it);
    expire(now);
    return refuse(AttemptError::Expired);
  }
  if (now < a.release_time()) {
    SubmitOutcome out{SubmitOutcome::NotYet, a.view(now), std::nullopt};
    expire(now);
    return out;
  }
  std::string cleaned = lock_text::remove_white_space(typed);
  if (!lock_policy::secrets_equal(cleaned, a.group(a.groups_typed()))) {
    // A wrong group costs nothing but the retyping.
    SubmitOutcome out{SubmitOutcome::Mismatch, a.view(now), std::nullopt};
    expire(now);
    return out;
  }
  a.group_times.push_back(now);
  if (a.groups_typed() < a.group_count()) {
    SubmitOutcome out{SubmitOutcome::Accepted, a.view(now), std::nullopt};
    expire(now);
    return out;
  }
  CompletedAttempt done{a.profile_id, a.restock_generation, a.shape, a.purpose};
  attempts_.erase(it);
  expire(now);
  return SubmitOutcome{SubmitOutcome::Completed, std::nullopt, std::move(done)};
}

std::expected<CompletedAttempt, AttemptError> UnlockAttempts::convert_to_break(std::string_view attempt_id,
                                                                               const domain::Profile& profile,
                                                                               std::uint64_t now) {
  expire(now);
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) return refuse(AttemptError::NoSuchAttempt);
  const domain::CodeLock* lock = lock_kinds::code(profile.lock);
  if (lock == nullptr) return refuse(AttemptError::NotCodeLocked);
  const UnlockAttempt& a = it->second;
  if (a.purpose != AttemptPurpose::Unlock || a.profile_id != profile.id || !(a.shape == lock->unlock_code))
    return refuse(AttemptError::NotAnUnlockAttempt);
  std::uint32_t count = a.group_count();
  std::uint32_t needed = count / 2 + count % 2;
  if (a.groups_typed() < needed) {
    AttemptError e{AttemptError::TooFewGroups};
    e.typed = a.groups_typed();
    e.needed = needed;
    return std::unexpected(e);
  }
  if (!lock->breaks.enabled) return refuse(AttemptError::NoBreaks);
  auto cooling = lock_policy::code_lock_break_cooling_until(profile, now);
  if (cooling.cooling) return cooling_down(cooling, now);
  CompletedAttempt done{a.profile_id, a.restock_generation, lock->breaks.break_code, AttemptPurpose::Break};
  attempts_.erase(it);
  return done;
}

bool UnlockAttempts::cancel(std::string_view attempt_id) {
  return attempts_.erase(std::string(attempt_id)) > 0;
}

void UnlockAttempts::cancel_profile(std::string_view profile_id) {
  std::erase_if(attempts_, [&](const auto& entry) { return entry.second.profile_id == profile_id; });
}

}  // namespace vantrel_core::unlock_attempt
