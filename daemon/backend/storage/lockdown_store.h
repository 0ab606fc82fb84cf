// Failing closed when the profile store cannot be trusted: the synthetic lockdown profile that blocks
// everything, the rule that keeps the daemon in lockdown while a re-pull from the cloud is owed, and
// the set-aside that moves an unreadable profile store out of the way (keeping three copies for
// diagnosis) and leaves the re-pull marker profiles.json.repull-owed beside it.
//
// The lockdown profile lives in memory only: no store write ever contains it, and nothing that is
// pushed to sync may either (filter with `is_reserved_profile_id`).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "daemon/backend/storage/catalog_store.h"

namespace vantrel_daemon_backend::storage {

inline constexpr std::string_view kDegradedLockdownId = "vantrel-degraded-lockdown";
inline constexpr std::string_view kDegradedLockdownName = "Vantrel safe mode (data error)";

// Fully enforcing: always active, internet blocked, applications on an allow-list, safe search, the
// highest priority, no lock.
Profile degraded_lockdown_profile();
// A map holding only the lockdown profile.
ProfileMap degraded_lockdown_profiles();

// Ids no store write and no sync push may carry.
bool is_reserved_profile_id(std::string_view id);
// `profiles` without the reserved rows.
ProfileMap without_reserved_profiles(const ProfileMap& profiles);

// Whether the re-pull marker exists; false when the profile store's path cannot be resolved.
bool profiles_repull_owed();

// A non-empty map stays (not degraded); an empty one becomes the lockdown set (degraded) while a
// re-pull is owed.
std::pair<ProfileMap, bool> lockdown_while_a_repull_is_owed(ProfileMap profiles);

// Called once at start-up when the profile load reported degraded. Refuses to move a file of a newer
// build; otherwise writes the re-pull marker and then moves each untrusted store file (the store, its
// backup) aside. Never half-moves a file: on failure the files stay where they were.
vantrel_runtime::Result<void> set_aside_unreadable_profile_store();

}  // namespace vantrel_daemon_backend::storage
