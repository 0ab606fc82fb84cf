// Switching a profile off, pausing it for a break, and the checks of whether a partner's approval
// would pay for either now.
#include "core/clock/calendar.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"
#include "core/locks/password_hash.h"
#include "core/locks/password_tries.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/executor_slot.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_backend {
namespace {

namespace lk = vantrel_core::lock_kinds;
namespace lp = vantrel_core::lock_policy;
using vantrel_types::logging::Field;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

Status precondition(std::string_view text) {
  return Status(std::string(text), status_code::kFailedPrecondition);
}

// What stops the plain switch from moving `profile` to `enabled` now; nothing when it may.
std::optional<Status> switch_refusal(const Profile& profile, bool enabled, std::uint64_t now) {
  if (!enabled)
    if (auto refusal = lockdown_refusal(profile.id)) return refusal;
  if (enabled) {
    if (lk::is_unrecognised(profile.lock)) return precondition(flow_text::kNewerLock);
    return std::nullopt;
  }
  if (lp::commitment_in_force(profile, now)) return precondition(flow_text::kCommitted);
  // An unrecognised lock binds too: this build cannot tell what would open it.
  if (lp::lock_binds(profile.lock)) return precondition(flow_text::kProfileLocked);
  return std::nullopt;
}

// What paid a turn-off, as the row's payment record names it.
std::string payment_means(const Profile& p, const OfferedCredential& credential, bool approved) {
  if (approved) return "partner_approval";
  if (!lp::lock_binds(p.lock)) return "free";
  if (!credential) return lk::is_unrecognised(p.lock) ? "unknown" : "lapsed";
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PasswordUnlock>) return "password";
        if constexpr (std::is_same_v<C, RandomTextUnlock>) return "random_text";
        if constexpr (std::is_same_v<C, HoldUnlock>) return "hold";
        return "partner_approval";
      },
      *credential);
}

}  // namespace

CredentialClock Backend::credential_clock(std::uint64_t now) const {
  const std::int64_t offset =
      deps_.utc_offset_secs ? deps_.utc_offset_secs()
                            : vantrel_core::clock::system_utc_offset_secs(static_cast<std::int64_t>(now));
  constexpr std::int64_t kDay = 86400;
  const std::int64_t local = (static_cast<std::int64_t>(now % kDay) + offset % kDay + 2 * kDay) % kDay;
  return CredentialClock{now, static_cast<std::uint32_t>(local / 60)};
}

std::expected<std::optional<PasswordVerdict>, Status> Backend::check_offered_password(
    const std::string& id, const OfferedCredential& credential,
    const std::function<bool(const Profile&)>& judged) {
  namespace pt = vantrel_core::password_tries;
  const auto* typed = credential ? std::get_if<PasswordUnlock>(&*credential) : nullptr;
  if (typed == nullptr) return std::nullopt;
  PasswordVerdict verdict;
  {
    std::shared_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end()) return std::nullopt;
    const Profile& p = it->second.profile();
    const auto* password = lk::as<vantrel_core::domain::PasswordLock>(p.lock);
    if (password == nullptr || !judged(p)) return std::nullopt;
    verdict.hash = password->password;
  }
  const std::uint64_t now = now_secs();
  {
    std::lock_guard lock(password_tries_mutex_);
    auto it = password_tries_.find(id);
    pt::PasswordTries tries;
    if (it != password_tries_.end())
      tries = it->second;
    else if (password_tries_unreadable_since_)
      tries = pt::PasswordTries{pt::kFreeTries, *password_tries_unreadable_since_};
    if (const std::uint64_t wait = pt::seconds_to_wait(tries, now); wait != 0) {
      VLOG_INFO(kTarget, "a password try came inside its wait and was not checked", {"profile_id", id},
                {"failures", static_cast<std::uint64_t>(tries.failures)}, {"wait_seconds", wait});
      return std::unexpected(
          Status(flow_text::wait_before_next_password(wait), vantrel_runtime::ErrorCode::ResourceExhausted));
    }
    password_tries_[id] = pt::after_failure(tries, now);
  }
  verdict.matches = vantrel_core::password_hash::password_matches(verdict.hash, typed->password);
  {
    std::lock_guard lock(password_tries_mutex_);
    if (verdict.matches) {
      password_tries_.erase(id);
    } else {
      const auto& tries = password_tries_[id];
      VLOG_INFO(kTarget, "a wrong password was given", {"profile_id", id},
                {"failures", static_cast<std::uint64_t>(tries.failures)},
                {"next_wait_seconds", pt::wait_after(tries.failures)});
    }
    save_password_tries_locked();
  }
  return verdict;
}

void Backend::forget_password_tries(const std::string& profile_id) {
  std::lock_guard lock(password_tries_mutex_);
  if (password_tries_.erase(profile_id) != 0) save_password_tries_locked();
}

void Backend::save_password_tries_locked() {
  if (!deps_.stores.save_password_tries) return;
  if (auto saved = deps_.stores.save_password_tries(password_tries_); !saved)
    VLOG_WARN(kTarget, "the wrong-password counts could not be saved; they hold in memory",
              {"error", saved.error().message});
}

std::expected<bool, Status> Backend::set_profile_enabled(const std::string& id, bool enabled) {
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_secs();
  auto not_found = [&] {
    return std::unexpected(Status("Profile " + id + " not found", status_code::kNotFound));
  };
  bool same = false;
  {
    std::shared_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end()) return not_found();
    const Profile& stored = it->second.profile();
    same = stored.enabled == enabled;
    if (!same)
      if (auto refusal = switch_refusal(stored, enabled, now)) return std::unexpected(std::move(*refusal));
  }
  if (!same) {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end()) return not_found();
    Profile& current = it->second.edit();
    same = current.enabled == enabled;
    // Judged again on the row as it is now: a lock or a committed session may have arrived (a sync
    // pull, another request) since the read above, and must not be switched past.
    if (!same) {
      if (auto refusal = switch_refusal(current, enabled, now)) return std::unexpected(std::move(*refusal));
      current.enabled = enabled;
      // Marked with the change, under the same lock: a pulled row judged meanwhile sees both.
      apply_local_dirty_change(id, LocalDirtyChange::Mark);
    }
  }
  if (same) {
    recompile();
    return false;
  }
  if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
  mark_local_dirty(id);
  recompile();
  return true;
}

std::expected<bool, Status> Backend::pay_turn_off_price(const std::string& id,
                                                        const OfferedCredential& credential,
                                                        bool partner_approval, bool for_edit) {
  Span span(kTarget, "profile.turn_off",
            {{"partner_approval", partner_approval},
             {"for_edit", for_edit},
             Field::empty("already_off"),
             Field::empty("otel.status_code"),
             Field::empty("error.type")});
  VLOG_DEBUG(kTarget, "Turning a profile off (UnlockProfile)", {"profile_id", id},
             {"unlock_data", describe(credential)}, {"partner_approval_verified", partner_approval});
  auto fail = [&](Status s) {
    vantrel_types::telemetry::record_failure(span, error_type_name(s.code));
    return std::unexpected(std::move(s));
  };
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_secs();
  // The password this flow would judge below, checked first and outside the catalog lock.
  auto verdict = check_offered_password(id, credential, [&](const Profile& p) {
    const bool session_cost = !for_edit && lp::session_end_costs(p, now);
    if (!p.enabled && !session_cost) return false;
    if (lp::commitment_in_force(p, now)) return false;
    return !((partner_approval && p.require_partner_approval) || !lp::lock_binds(p.lock));
  });
  if (!verdict) return fail(std::move(verdict.error()));
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end())
      return fail(Status(flow_text::profile_not_found(id), status_code::kNotFound));
    Profile& p = it->second.edit();
    if (auto refusal = lockdown_refusal(id)) return fail(std::move(*refusal));
    const bool session_cost = !for_edit && lp::session_end_costs(p, now);
    if (!p.enabled && !session_cost) {
      span.record({"already_off", true});
      return true;
    }
    if (lp::commitment_in_force(p, now)) return fail(precondition(flow_text::kCommitted));
    const bool paid = (partner_approval && p.require_partner_approval) || !lp::lock_binds(p.lock);
    if (!paid) {
      if (lk::code(p.lock) != nullptr) return fail(precondition(flow_text::kCodeTurnOff));
      if (auto refusal = unlock_credentials_satisfied(*p.lock, credential, false, credential_clock(now),
                                                      *verdict ? &**verdict : nullptr))
        return fail(std::move(*refusal));
    }
    if (for_edit) {
      // Lock order: the catalog's write lock may be held while the edit-pass mutex is taken.
      std::lock_guard passes(edit_passes_mutex_);
      edit_passes_.issue(p, now);
      span.record({"already_off", false});
      return true;
    }
    // The payment travels with the row, so the account's other devices take the turn-off too.
    p.lock_payment = vantrel_core::paid_edit::turn_off_payment(
        p.id, p.lock, payment_means(p, credential, partner_approval && p.require_partner_approval), now);
    if (session_cost)
      lp::apply_paid_session_end(p, now);
    else
      p.enabled = false;
    apply_local_dirty_change(id, LocalDirtyChange::Mark);
  }
  span.record({"already_off", false});
  // The edit passes and running unlock attempts go once the profile is stored off: a refused save
  // puts the profile back as it was, and what was paid for it must still stand then.
  if (auto failed = save_profiles()) return fail(std::move(*failed));
  {
    std::lock_guard passes(edit_passes_mutex_);
    edit_passes_.cancel_profile(id);
  }
  {
    std::lock_guard attempts(unlock_attempts_mutex_);
    unlock_attempts_.cancel_profile(id);
  }
  mark_local_dirty(id);
  recompile();
  return true;
}

std::expected<bool, Status> Backend::temporarily_disable_profile(const std::string& id,
                                                                 std::uint64_t duration_seconds,
                                                                 const OfferedCredential& credential,
                                                                 bool partner_approval) {
  VLOG_DEBUG(kTarget, "Temporarily disabling profile", {"profile_id", id},
             {"duration_seconds", duration_seconds}, {"unlock_data", describe(credential)},
             {"partner_approval_verified", partner_approval});
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_secs();
  const bool pausing = duration_seconds != 0;
  auto verdict = check_offered_password(id, credential, [&](const Profile& p) {
    if (!pausing || lp::pause_refused_by_commitment(p, pausing, now)) return false;
    return !(partner_approval && p.require_partner_approval) && lp::lock_binds(p.lock);
  });
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end())
      return std::unexpected(Status(flow_text::profile_not_found(id), status_code::kNotFound));
    Profile& p = it->second.edit();
    if (auto refusal = lockdown_refusal(id)) return std::unexpected(std::move(*refusal));
    if (lp::pause_refused_by_commitment(p, pausing, now))
      return std::unexpected(precondition(flow_text::kCommitted));
    std::uint64_t length = duration_seconds;
    if (pausing) {
      const bool approved = partner_approval && p.require_partner_approval;
      if (!approved && lp::lock_binds(p.lock)) {
        if (auto refusal = unlock_credentials_satisfied(*p.lock, credential, true, credential_clock(now),
                                                        *verdict ? &**verdict : nullptr))
          return std::unexpected(std::move(*refusal));
        const auto* held = credential ? std::get_if<HoldUnlock>(&*credential) : nullptr;
        length = lp::clamp_break_paid_by_lock(p.lock, held != nullptr, held ? held->held_seconds : 0,
                                              duration_seconds);
      }
    }
    lp::record_break_end(p, now);
    if (pausing) {
      if (p.enabled) p.session.reset();
      p.disabled_until_unix = vantrel_core::saturating_add(now, length);
    } else {
      p.disabled_until_unix.reset();
    }
    apply_local_dirty_change(id, LocalDirtyChange::Mark);
  }
  if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
  mark_local_dirty(id);
  recompile();
  return true;
}

ApprovalPrecheck Backend::partner_approval_precheck(const std::string& id, ApprovalAction action,
                                                    std::uint64_t break_seconds) const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  auto it = profiles_->entries.find(id);
  if (it == profiles_->entries.end()) return ApprovalPrecheck::WouldPay;
  if (action == ApprovalAction::TurnOff)
    return lp::partner_approval_precheck(it->second.profile(), lp::kApprovalTurnOff, true, now);
  return lp::partner_approval_precheck(it->second.profile(), lp::kApprovalTemporaryDisable,
                                       break_seconds != 0, now);
}

namespace {

bool approval_could_pay(const Profile& p, std::uint64_t now) {
  if (!p.require_partner_approval) return false;
  return lp::partner_approval_precheck(p, lp::kApprovalTurnOff, true, now) == ApprovalPrecheck::WouldPay ||
         lp::partner_approval_precheck(p, lp::kApprovalTemporaryDisable, true, now) ==
             ApprovalPrecheck::WouldPay;
}

}  // namespace

bool Backend::partner_approval_could_pay(const std::string& id) const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  auto it = profiles_->entries.find(id);
  return it != profiles_->entries.end() && approval_could_pay(it->second.profile(), now);
}

bool Backend::any_profile_a_partner_approval_could_pay() const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  for (const auto& [id, entry] : profiles_->entries)
    if (approval_could_pay(entry.profile(), now)) return true;
  return false;
}

void Backend::set_block_embedded_content(bool enabled) {
  slot_->set_block_embedded_content(enabled);
}

}  // namespace vantrel_daemon_backend
