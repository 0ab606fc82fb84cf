#include "daemon/backend/profile_edits.h"

#include <utility>

namespace vantrel_daemon_backend {

using vantrel_runtime::ErrorCode;

std::expected<ProfileEdit, Status> ProfileEdits::create(Profile profile) {
  const std::string id = profile.id;
  if (auto refused = backend_.dns_policy_refusal(&profile, nullptr))
    return std::unexpected(std::move(*refused));
  // Marked as it is registered, so the mark is written with the row, in one write.
  auto registered = backend_.register_profile_guarded(
      std::move(profile), RegisterGuard::stored_equals(std::nullopt), LocalDirtyChange::Mark);
  if (!registered) {
    // A row that could not be stored leaves no mark behind.
    if (backend_.is_local_dirty(id) && !backend_.get_profile(id)) backend_.clear_local_dirty(id);
    Status error = std::move(registered.error());
    if (error.code == ErrorCode::Unset) error.code = ErrorCode::InvalidArgument;
    return std::unexpected(std::move(error));
  }
  ProfileEdit edit;
  edit.stored = backend_.get_profile(id);
  if (!edit.stored)
    return std::unexpected(Status("Profile missing immediately after registration", ErrorCode::Internal));
  edit.changed = *registered;
  // Registered: marked already (this only notes the push it owes). Refused by the guard: marked now.
  backend_.mark_local_dirty(id);
  return edit;
}

std::expected<ProfileEdit, Status> ProfileEdits::update(const Profile& profile, bool keep_stored_icon) {
  const std::string& id = profile.id;
  backend_.reconcile_timed_profile_locks(true);
  const vantrel_core::paid_edit::EditPasses passes = backend_.edit_passes_snapshot();
  if (auto refused = backend_.dns_policy_refusal(&profile, nullptr))
    return std::unexpected(std::move(*refused));
  ProfileEdit edit;
  if (auto updated =
          backend_.update_profile_checked(id, profile, keep_stored_icon, passes, edit.edit_pass_used);
      !updated)
    return std::unexpected(std::move(updated.error()));
  edit.stored = backend_.get_profile(id);
  if (!edit.stored) return std::unexpected(Status("Profile missing after update", ErrorCode::Internal));
  edit.changed = true;
  // An open edit pass follows the lock as saved, keeping its expiry.
  backend_.edit_saved(*edit.stored);
  backend_.mark_local_dirty(id);
  return edit;
}

std::expected<ProfileEdit, Status> ProfileEdits::remove(const std::string& id) {
  backend_.reconcile_timed_profile_locks(true);
  ProfileEdit edit;
  edit.changed = backend_.get_profile(id).has_value();
  if (auto removed = backend_.remove_profile_checked(id); !removed)
    return std::unexpected(std::move(removed.error()));
  return edit;
}

}  // namespace vantrel_daemon_backend
