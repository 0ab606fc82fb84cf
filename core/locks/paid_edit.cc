#include "core/locks/paid_edit.h"

#include "core/locks/lock_kinds.h"
#include "core/locks/lock_policy.h"

namespace vantrel_core::paid_edit {

void EditPasses::expire(std::uint64_t now) {
  std::erase_if(passes_, [now](const auto& entry) { return entry.second.expires_at_unix <= now; });
}

void EditPasses::issue(const domain::Profile& profile, std::uint64_t now) {
  expire(now);
  passes_.insert_or_assign(profile.id, EditPass{profile.lock, saturating_add(now, kPassSeconds)});
}

bool EditPasses::lifts(const domain::Profile& current, const domain::Profile& proposed,
                       std::uint64_t now) const {
  auto it = passes_.find(current.id);
  if (it == passes_.end() || now >= it->second.expires_at_unix) return false;
  // A lock that changed in any way since the payment voids the pass.
  if (it->second.lock != current.lock) return false;
  if (proposed.enabled && lock_kinds::is_unrecognised(proposed.lock)) return false;
  domain::Profile off = current;
  off.enabled = false;
  if (!lock_policy::lock_binds(off.lock)) return true;
  // A running session keeps its own restriction; since the copy is off, keeping the profile on fails it.
  if (lock_policy::profile_session_running(off, now))
    return lock_policy::locked_profile_update_allowed_by_refinement(off, proposed);
  return true;
}

void EditPasses::saved(const domain::Profile& profile, std::uint64_t now) {
  expire(now);
  auto it = passes_.find(profile.id);
  if (it != passes_.end()) it->second.lock = profile.lock;
}

void EditPasses::cancel_profile(std::string_view profile_id) {
  passes_.erase(std::string(profile_id));
}

const EditPass* EditPasses::find(std::string_view profile_id) const {
  auto it = passes_.find(std::string(profile_id));
  return it == passes_.end() ? nullptr : &it->second;
}

}  // namespace vantrel_core::paid_edit
