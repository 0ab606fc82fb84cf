// Unlock attempts (a code typed group by group, paying for a turn-off, a break, a refill or an
// edit) and edit passes. The attempt registry and the edit passes each have a mutex of their own;
// no flow here holds two of the catalog lock, the attempt mutex and the edit-pass mutex at once.
#include "core/locks/emergency.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"
#include "core/locks/lock_validation.h"
#include "daemon/backend/backend.h"

namespace vantrel_daemon_backend {
namespace {

namespace lk = vantrel_core::lock_kinds;
namespace lp = vantrel_core::lock_policy;
namespace ua = vantrel_core::unlock_attempt;
using ua::AttemptError;

Status committed() {
  return Status(std::string(flow_text::kCommitted), status_code::kFailedPrecondition);
}
Status unknown_profile(const std::string& id) {
  return Status(flow_text::profile_not_found(id), status_code::kNotFound);
}

// The status of an attempt refusal: NOT_FOUND for an attempt no longer running, DEADLINE_EXCEEDED for
// an expired one, INVALID_ARGUMENT for a code that cannot be typed, FAILED_PRECONDITION for the rest.
Status attempt_status(const AttemptError& e) {
  switch (e.kind) {
    case AttemptError::NoSuchAttempt:
      return Status(e.message(), status_code::kNotFound);
    case AttemptError::Expired:
      return Status(e.message(), vantrel_runtime::ErrorCode::DeadlineExceeded);
    case AttemptError::UntypableCode:
      return Status(e.message(), status_code::kInvalidArgument);
    case AttemptError::RandomUnavailable:
      return Status(e.message(), vantrel_runtime::ErrorCode::Unavailable);
    default:
      return Status(e.message(), status_code::kFailedPrecondition);
  }
}

Status no_such_attempt() {
  return attempt_status(AttemptError{AttemptError::NoSuchAttempt});
}

}  // namespace

std::expected<UnlockAttemptProgress, Status> Backend::begin_unlock_attempt_with(
    const std::string& id, AttemptPurpose purpose, vantrel_core::RandomSource& random,
    std::optional<std::uint64_t> now_opt) {
  const std::uint64_t now = now_opt.value_or(0);
  const std::optional<Profile> copy = get_profile(id);
  if (!copy) return std::unexpected(unknown_profile(id));
  const Profile& p = *copy;
  switch (purpose) {
    case AttemptPurpose::Unlock:
      if (!p.enabled && !lp::session_end_costs(p, now)) return AttemptFinished{{}, {}, true, purpose};
      if (lp::commitment_in_force(p, now)) return std::unexpected(committed());
      break;
    case AttemptPurpose::Break:
      if (lk::code(p.lock) != nullptr && lp::pause_refused_by_commitment(p, true, now))
        return std::unexpected(committed());
      break;
    case AttemptPurpose::Restock:
      break;
    case AttemptPurpose::Edit:
      if (!p.enabled) return AttemptFinished{{}, {}, true, purpose};
      if (lp::commitment_in_force(p, now)) return std::unexpected(committed());
      break;
  }
  std::expected<AttemptView, AttemptError> begun;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    begun = unlock_attempts_.begin(p, purpose, random, now);
  }
  if (!begun) return std::unexpected(attempt_status(begun.error()));
  return AttemptRunning{std::move(*begun), false};
}

std::expected<UnlockAttemptProgress, Status> Backend::submit_unlock_group_at(
    const std::string& attempt_id, std::string_view text, std::optional<std::uint64_t> now_opt) {
  const std::uint64_t now = now_opt.value_or(0);
  std::expected<ua::SubmitOutcome, AttemptError> outcome;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    outcome = unlock_attempts_.submit(attempt_id, text, now);
  }
  if (!outcome) return std::unexpected(attempt_status(outcome.error()));
  switch (outcome->kind) {
    case ua::SubmitOutcome::Completed:
      return apply_completed_attempt(*outcome->completed, now);
    case ua::SubmitOutcome::Mismatch:
      return AttemptRunning{std::move(*outcome->view), true};
    default:
      return AttemptRunning{std::move(*outcome->view), false};
  }
}

std::expected<UnlockAttemptProgress, Status> Backend::apply_completed_attempt(
    const CompletedAttempt& completed, std::uint64_t now) {
  const std::string& id = completed.profile_id;
  switch (completed.purpose) {
    case AttemptPurpose::Unlock: {
      {
        std::unique_lock lock(profiles_->mutex);
        auto it = profiles_->entries.find(id);
        if (it == profiles_->entries.end()) return std::unexpected(unknown_profile(id));
        Profile& p = it->second.edit();
        const bool session_cost = lp::session_end_costs(p, now);
        if (!p.enabled && !session_cost) return AttemptFinished{{}, {}, true, completed.purpose};
        if (lp::commitment_in_force(p, now)) return std::unexpected(committed());
        lp::UnlockCredentials credentials;
        credentials.completed_attempt = completed;
        const auto clock = credential_clock(now);
        if (!lp::unlock_satisfied(p, credentials, lp::UnlockClock{clock.now_unix, clock.minute_of_day}))
          return AttemptFinished{{}, {}, false, completed.purpose};
        p.lock_payment = vantrel_core::paid_edit::turn_off_payment(p.id, p.lock, "code", now);
        if (session_cost)
          lp::apply_paid_session_end(p, now);
        else
          p.enabled = false;
        apply_local_dirty_change(id, LocalDirtyChange::Mark);
      }
      {
        std::lock_guard lock(unlock_attempts_mutex_);
        unlock_attempts_.cancel_profile(id);
      }
      if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
      mark_local_dirty(id);
      recompile();
      return AttemptFinished{{}, {}, true, completed.purpose};
    }
    case AttemptPurpose::Break: {
      auto until = redeem_break_attempt(completed, now);
      if (!until) return std::unexpected(std::move(until.error()));
      return AttemptFinished{*until, {}, false, completed.purpose};
    }
    case AttemptPurpose::Restock: {
      reconcile_timed_profile_locks(true);
      std::optional<RestockOutcome> refill;
      {
        std::unique_lock lock(profiles_->mutex);
        auto it = profiles_->entries.find(id);
        if (it != profiles_->entries.end())
          refill = vantrel_core::emergency::restock_emergency_stock(it->second.edit(), completed);
        if (refill && refill->refilled) apply_local_dirty_change(id, LocalDirtyChange::Mark);
      }
      RestockResult result;
      if (refill) {
        result.restock_generation = refill->restock_generation;
        result.emergency_remaining = refill->remaining;
        result.outcome =
            refill->refilled ? RestockResult::Outcome::Refilled : RestockResult::Outcome::Unchanged;
        if (refill->refilled) {
          if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
          mark_local_dirty(id);
        }
      }
      return AttemptFinished{{}, result, false, completed.purpose};
    }
    case AttemptPurpose::Edit: {
      const std::optional<Profile> copy = get_profile(id);
      if (!copy) return std::unexpected(unknown_profile(id));
      if (!copy->enabled) return AttemptFinished{{}, {}, true, completed.purpose};
      if (lp::commitment_in_force(*copy, now)) return std::unexpected(committed());
      const auto* code = lk::code(copy->lock);
      if ((code != nullptr && lp::code_lock_ended(*code, now)) ||
          completed.pays_for(AttemptPurpose::Edit, *copy)) {
        {
          std::lock_guard lock(unlock_attempts_mutex_);
          unlock_attempts_.cancel_profile(id);
        }
        {
          std::lock_guard lock(edit_passes_mutex_);
          edit_passes_.issue(*copy, now);
        }
        return AttemptFinished{{}, {}, true, completed.purpose};
      }
      return AttemptFinished{{}, {}, !lp::lock_binds(copy->lock), completed.purpose};
    }
  }
  return AttemptFinished{{}, {}, false, completed.purpose};
}

std::expected<AttemptView, Status> Backend::get_unlock_attempt_at(const std::string& attempt_id,
                                                                  std::optional<std::uint64_t> now) {
  std::optional<AttemptView> view;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    view = unlock_attempts_.view(attempt_id, now.value_or(0));
  }
  if (!view) return std::unexpected(no_such_attempt());
  return std::move(*view);
}

bool Backend::cancel_unlock_attempt(const std::string& attempt_id) {
  std::lock_guard lock(unlock_attempts_mutex_);
  return unlock_attempts_.cancel(attempt_id);
}

std::expected<UnlockAttemptProgress, Status> Backend::convert_unlock_attempt_to_break_at(
    const std::string& attempt_id, std::optional<std::uint64_t> now_opt) {
  const std::uint64_t now = now_opt.value_or(0);
  std::optional<std::string> profile_id;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    profile_id = unlock_attempts_.profile_of(attempt_id, now);
  }
  if (!profile_id) return std::unexpected(no_such_attempt());
  const std::optional<Profile> copy = get_profile(*profile_id);
  if (!copy) return std::unexpected(unknown_profile(*profile_id));
  if (lk::code(copy->lock) != nullptr && lp::pause_refused_by_commitment(*copy, true, now))
    return std::unexpected(committed());
  std::expected<CompletedAttempt, AttemptError> converted;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    converted = unlock_attempts_.convert_to_break(attempt_id, *copy, now);
  }
  if (!converted) return std::unexpected(attempt_status(converted.error()));
  auto until = redeem_break_attempt(*converted, now);
  if (!until) return std::unexpected(std::move(until.error()));
  return AttemptFinished{*until, {}, false, AttemptPurpose::Break};
}

std::expected<std::optional<std::uint64_t>, Status> Backend::redeem_break_attempt(
    const CompletedAttempt& completed, std::optional<std::uint64_t> now_opt) {
  const std::uint64_t now = now_opt.value_or(0);
  reconcile_timed_profile_locks(true);
  std::uint64_t until = 0;
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(completed.profile_id);
    if (it == profiles_->entries.end()) return std::unexpected(unknown_profile(completed.profile_id));
    Profile& p = it->second.edit();
    if (const auto cooling = lp::code_lock_break_cooling_until(p, now); cooling.cooling) {
      AttemptError wait{AttemptError::BreakCoolingDown};
      wait.until = cooling.until;
      wait.remaining_seconds = cooling.until - now;
      return std::unexpected(attempt_status(wait));
    }
    const auto length = lp::code_lock_break_seconds(p, completed, now);
    if (!length) return std::optional<std::uint64_t>();
    if (lp::commitment_in_force(p, now)) return std::unexpected(committed());
    lp::record_break_end(p, now);
    if (p.enabled) p.session.reset();
    until = vantrel_core::saturating_add(now, *length);
    p.disabled_until_unix = until;
    apply_local_dirty_change(completed.profile_id, LocalDirtyChange::Mark);
  }
  if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
  mark_local_dirty(completed.profile_id);
  recompile();
  return std::optional<std::uint64_t>(until);
}

vantrel_core::paid_edit::EditPasses Backend::edit_passes_snapshot() {
  std::lock_guard lock(edit_passes_mutex_);
  return edit_passes_;
}

void Backend::edit_saved(const Profile& profile) {
  const std::uint64_t now = now_secs();
  std::lock_guard lock(edit_passes_mutex_);
  edit_passes_.saved(profile, now);
}

}  // namespace vantrel_daemon_backend
