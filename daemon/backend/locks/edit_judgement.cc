// What a locked or session-bound profile may still change, and the update flow that writes an edit
// only if the row it judged is still the stored one.
#include <algorithm>
#include <chrono>

#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/executor_slot.h"
#include "daemon/backend/locks/lock_policy.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_types::logging::Field;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";
constexpr int kMaxEditAttempts = 8;

constexpr std::string_view kCommitted = "This session was committed to and cannot be ended early.";
constexpr std::string_view kNewerLock =
    "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this device "
    "to turn it on or off here.";
constexpr std::string_view kSessionOnly =
    "This profile is off, but a session is running on it, so until the session ends it can only be made "
    "stricter. End the session to change or delete it.";
constexpr std::string_view kLocked =
    "Locked profile: edits must refine (rules only), not change the lock or weaken rules";
constexpr std::string_view kKeptChanging = "the profile kept changing while it was being saved; try again";
constexpr std::string_view kDeleteKeptChanging =
    "the profile kept changing while it was being deleted; try again";
constexpr std::string_view kProfileLocked = "Profile is locked";
constexpr std::string_view kEditPassNotTurnOff =
    "An edit pass pays for edits, not for switching the profile off or removing its lock: unlock the profile "
    "to turn it off";

Status failed_precondition(std::string_view text) {
  return Status(std::string(text), status_code::kFailedPrecondition);
}

bool unrecognised(const std::optional<vantrel_core::domain::LockType>& lock) {
  return lock && std::holds_alternative<vantrel_core::domain::UnrecognisedLock>(*lock);
}

}  // namespace

Status restriction_refusal(const Profile& stored, std::uint64_t now) {
  if (vantrel_core::lock_policy::restricted_only_by_session(stored, now))
    return failed_precondition(kSessionOnly);
  return failed_precondition(kLocked);
}

std::expected<EditAllowed, Status> judge_profile_update(
    const std::optional<Profile>& stored, const Profile& candidate,
    const vantrel_core::paid_edit::EditPasses& passes, std::uint64_t now,
    const std::function<bool(const Profile&, const Profile&, std::uint64_t)>& places_refused) {
  namespace lp = vantrel_core::lock_policy;
  VANTREL_TRY_VOID(
      lock_policy::validate_authored_end_date(stored ? stored->lock : std::nullopt, candidate.lock, now));
  if (!stored) return EditAllowed{false};
  if (lp::update_refused_by_commitment(*stored, candidate, now)) {
    return std::unexpected(failed_precondition(kCommitted));
  }
  if (!stored->enabled && candidate.enabled && unrecognised(candidate.lock)) {
    return std::unexpected(failed_precondition(kNewerLock));
  }
  if (!lp::update_refused_by_restriction(*stored, candidate, now)) return EditAllowed{false};
  const bool places = places_refused ? places_refused(*stored, candidate, now)
                                     : update_refused_with_places_unsealed(*stored, candidate, now);
  if (!places) return EditAllowed{false};
  if (passes.lifts(*stored, candidate, now)) {
    // What the pass lets through here travels with its record, and the other devices take an edit
    // record for edits only: a switch-off or the lock's removal is paid for by a turn-off.
    if (stored->enabled &&
        (!candidate.enabled || (lp::lock_binds(stored->lock) && !lp::lock_binds(candidate.lock))))
      return std::unexpected(failed_precondition(kEditPassNotTurnOff));
    return EditAllowed{true};
  }
  return std::unexpected(restriction_refusal(*stored, now));
}

std::expected<void, Status> Backend::update_profile_checked(const std::string& profile_id,
                                                            const Profile& candidate, bool keep_stored_icon,
                                                            const vantrel_core::paid_edit::EditPasses& passes,
                                                            bool& edit_pass_used) {
  Span span(kTarget, "profile.edit",
            {Field::empty("attempts"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto fail = [&](Status s) {
    vantrel_types::telemetry::record_failure(span, error_type_name(s.code));
    return std::unexpected(std::move(s));
  };
  // The lockdown's id is the daemon's own: a save under it would stand beside the lockdown (or over
  // it) only until the next start, since no store keeps that id.
  if (storage::is_reserved_profile_id(profile_id) || storage::is_reserved_profile_id(candidate.id)) {
    if (get_profile(std::string(storage::kDegradedLockdownId)))
      return fail(failed_precondition(kProfileLocked));
    return fail(Status("the profile id " + std::string(storage::kDegradedLockdownId) + " is reserved",
                       status_code::kInvalidArgument));
  }
  for (int attempt = 1; attempt <= kMaxEditAttempts; ++attempt) {
    span.record({"attempts", attempt});
    const std::optional<Profile> stored = get_profile(profile_id);
    Profile proposed = candidate;
    // The payment record is this daemon's alone to write: what the page sends is not taken.
    proposed.lock_payment = stored ? stored->lock_payment : std::nullopt;
    if (stored) {
      vantrel_core::lock_policy::carry_host_state(stored->lock, proposed.lock);
      if (keep_stored_icon) proposed.icon = stored->icon;
    }
    auto judged = judge_profile_update(stored, proposed, passes, now_secs(), deps_.places_refused);
    if (!judged) return fail(std::move(judged.error()));
    edit_pass_used = judged->edit_pass_used;
    // A save let through by an edit pass carries the pass, so the other devices take it too.
    if (edit_pass_used)
      if (const auto* pass = passes.find(profile_id))
        proposed.lock_payment = vantrel_core::paid_edit::edit_payment(profile_id, *pass);
    auto written = register_profile_guarded(std::move(proposed), RegisterGuard::stored_equals(stored),
                                            LocalDirtyChange::Mark);
    if (!written) return fail(std::move(written.error()));
    if (*written) return {};
    VLOG_INFO(kTarget,
              "update_profile: the stored row changed while this save was being judged (a pull landed) — "
              "judging it again",
              {"profile_id", profile_id});
  }
  return fail(Status(std::string(kKeptChanging), status_code::kAborted));
}

std::optional<Status> delete_refusal(const Profile& profile, std::uint64_t now) {
  namespace lp = vantrel_core::lock_policy;
  if (lp::commitment_in_force(profile, now)) return failed_precondition(kCommitted);
  if (!lp::profile_restricted(profile, now)) return std::nullopt;
  if (lp::restricted_only_by_session(profile, now)) return failed_precondition(kSessionOnly);
  return failed_precondition(kProfileLocked);
}

std::expected<void, Status> Backend::remove_profile_checked(const std::string& profile_id) {
  Span span(kTarget, "profile.remove",
            {Field::empty("attempts"), Field::empty("otel.status_code"), Field::empty("error.type")});
  // The lockdown profile stands for stores that cannot be trusted; deleting it would lift it.
  if (storage::is_reserved_profile_id(profile_id)) {
    vantrel_types::telemetry::record_failure(span, "failed_precondition");
    return std::unexpected(failed_precondition(kProfileLocked));
  }
  for (int attempt = 1; attempt <= kMaxEditAttempts; ++attempt) {
    span.record({"attempts", attempt});
    const std::optional<Profile> stored = get_profile(profile_id);
    if (stored) {
      if (auto refusal = delete_refusal(*stored, now_secs())) {
        vantrel_types::telemetry::record_failure(span, error_type_name(refusal->code));
        return std::unexpected(std::move(*refusal));
      }
    }
    std::optional<RuntimeProfile> removed;
    {
      std::unique_lock lock(profiles_->mutex);
      auto it = profiles_->entries.find(profile_id);
      const bool matches =
          it == profiles_->entries.end() ? !stored : (stored && it->second.profile() == *stored);
      if (!matches) {
        lock.unlock();
        VLOG_INFO(
            kTarget,
            "delete_profile: the stored row changed while this delete was being judged (a pull landed) — "
            "judging it again",
            {"profile_id", profile_id});
        continue;
      }
      if (it != profiles_->entries.end()) {
        removed.emplace(std::move(it->second));
        profiles_->entries.erase(it);
        backend::take_row_version();  // the removal is a change of the store, waited for like one
      }
      // The table goes with the entry, under the same lock: erased later, it could be the table of a
      // registration of the same id that landed in between.
      std::unique_lock readings(leaf_readings_->mutex);
      leaf_readings_->tables.erase(profile_id);
    }
    {
      std::lock_guard lock(unlock_attempts_mutex_);
      unlock_attempts_.cancel_profile(profile_id);
    }
    {
      std::lock_guard lock(edit_passes_mutex_);
      edit_passes_.cancel_profile(profile_id);
    }
    forget_password_tries(profile_id);
    if (removed) {
      removed->cancel.cancel();
      removed.reset();
    }
    // The pending-push mark goes to disk before the removal does: a crash between the two leaves the
    // row unmarked (it is pushed all the same while it differs from the cloud's), never a mark that
    // names no row. A removal that could not be stored was put back, and so is its mark.
    const bool was_marked = is_local_dirty(profile_id);
    clear_local_dirty(profile_id);
    if (auto failed = save_profiles()) {
      if (was_marked) mark_local_dirty(profile_id);
      vantrel_types::telemetry::record_failure(span, error_type_name(failed->code));
      return std::unexpected(std::move(*failed));
    }
    recompile();
    forget_activity(profile_id);
    return {};
  }
  Status aborted(std::string(kDeleteKeptChanging), status_code::kAborted);
  vantrel_types::telemetry::record_failure(span, error_type_name(aborted.code));
  return std::unexpected(std::move(aborted));
}

void Backend::remove_profile(const std::string& profile_id) {
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    unlock_attempts_.cancel_profile(profile_id);
  }
  // Its edit passes go too: a profile pulled back later under the same id starts without one.
  {
    std::lock_guard lock(edit_passes_mutex_);
    edit_passes_.cancel_profile(profile_id);
  }
  forget_password_tries(profile_id);
  clear_local_dirty(profile_id);
  {
    std::shared_lock lock(profiles_->mutex);
    if (auto it = profiles_->entries.find(profile_id); it != profiles_->entries.end())
      it->second.cancel.cancel();
  }
  std::optional<RuntimeProfile> removed;
  {
    std::unique_lock lock(profiles_->mutex);
    if (auto it = profiles_->entries.find(profile_id); it != profiles_->entries.end()) {
      removed.emplace(std::move(it->second));
      profiles_->entries.erase(it);
      backend::take_row_version();
    }
    std::unique_lock readings(leaf_readings_->mutex);
    leaf_readings_->tables.erase(profile_id);
  }
  removed.reset();
  // A removal that could not be stored was put back; one owed to a batch is reported at its end.
  const bool put_back = save_profiles().has_value();
  recompile();
  if (!put_back) forget_activity(profile_id);
}

void Backend::forget_activity(const std::string& profile_id) {
  SharedActivityLog log = slot_->activity_log();
  // The wall clock, as the executor reports every compilation's states by it.
  if (log) log->forget(profile_activity::unix_ms_now(), profile_id);
}

bool Backend::remove_profile_if(const std::string& profile_id,
                                const std::function<bool(const Profile*, bool)>& predicate) {
  std::optional<RuntimeProfile> removed;
  {
    std::unique_lock lock(profiles_->mutex);
    std::lock_guard dirty(local_dirty_profiles_mutex_);
    auto it = profiles_->entries.find(profile_id);
    const Profile* stored = it == profiles_->entries.end() ? nullptr : &it->second.profile();
    if (!predicate(stored, local_dirty_profiles_.contains(profile_id))) return false;
    note_local_dirty(local_dirty_profiles_.erase(profile_id) > 0);
    if (it != profiles_->entries.end()) {
      removed.emplace(std::move(it->second));
      profiles_->entries.erase(it);
      backend::take_row_version();
    }
  }
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    unlock_attempts_.cancel_profile(profile_id);
  }
  {
    std::lock_guard lock(edit_passes_mutex_);
    edit_passes_.cancel_profile(profile_id);
  }
  forget_password_tries(profile_id);
  save_local_dirty();
  if (removed) {
    removed->cancel.cancel();
    removed.reset();
  }
  {
    std::unique_lock readings(leaf_readings_->mutex);
    leaf_readings_->tables.erase(profile_id);
  }
  // A removal that could not be stored was put back; one owed to a batch is reported at its end.
  const bool put_back = save_profiles().has_value();
  recompile();
  if (!put_back) forget_activity(profile_id);
  return true;
}

bool Backend::clear_local_dirty_if(const std::string& profile_id,
                                   const std::function<bool(const Profile*, bool)>& predicate) {
  {
    std::unique_lock lock(profiles_->mutex);
    std::lock_guard dirty(local_dirty_profiles_mutex_);
    auto it = profiles_->entries.find(profile_id);
    const Profile* stored = it == profiles_->entries.end() ? nullptr : &it->second.profile();
    if (!predicate(stored, local_dirty_profiles_.contains(profile_id))) return false;
    note_local_dirty(local_dirty_profiles_.erase(profile_id) > 0);
  }
  save_local_dirty();
  return true;
}

void Backend::reconcile_timed_profile_locks(bool mark_pending) {
  const std::uint64_t now = now_secs();
  {
    // Nearly every call finds nothing lapsed: judged on the read side first, so that the reads and
    // writes that reconcile first do not queue behind one another on the catalog's write side.
    std::shared_lock lock(profiles_->mutex);
    if (std::none_of(profiles_->entries.begin(), profiles_->entries.end(), [&](const auto& item) {
          return vantrel_core::lock_policy::lock_lapsed(item.second.profile().lock, now);
        }))
      return;
  }
  std::vector<std::string> cleared;
  {
    std::unique_lock lock(profiles_->mutex);
    for (auto& [id, entry] : profiles_->entries) {
      if (vantrel_core::lock_policy::lock_lapsed(entry.profile().lock, now)) {
        entry.edit().lock.reset();
        cleared.push_back(id);
      }
    }
  }
  if (cleared.empty()) return;
  Span span(kTarget, "locks.reconcile", {{"cleared", cleared.size()}});
  // Not stored: put back, and judged lapsed again by the next reconciliation.
  if (save_profiles()) return;
  if (mark_pending)
    for (const auto& id : cleared) mark_local_dirty(id);
  recompile();
}

std::optional<Status> Backend::refuse_if_committed_session() const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  for (const auto& [id, entry] : profiles_->entries) {
    if (vantrel_core::lock_policy::commitment_in_force(entry.profile(), now))
      return failed_precondition(kCommitted);
  }
  return std::nullopt;
}

bool Backend::any_profile_restricted() const {
  const std::uint64_t now = now_secs();
  std::shared_lock lock(profiles_->mutex);
  // The standing lockdown counts as locked (lockdown_refusal).
  for (const auto& [id, entry] : profiles_->entries)
    if (storage::is_reserved_profile_id(id) ||
        vantrel_core::lock_policy::profile_restricted(entry.profile(), now))
      return true;
  return false;
}

}  // namespace vantrel_daemon_backend
