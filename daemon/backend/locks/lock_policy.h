// The backend's checks of a lock definition, as the statuses the desktop application sees, and the
// activation a profile gets when it arrives without one. Registration checks every incoming lock, the
// profile store's reader every stored row, and the edit judgement the end date.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::lock_policy {

inline constexpr auto kInvalidArgument = vantrel_runtime::ErrorCode::InvalidArgument;

// Nothing, or INVALID_ARGUMENT with the policy core's text ("Password lock requires a non-empty
// password" for an empty password).
vantrel_runtime::Result<void> validate_profile_lock(
    const std::optional<vantrel_core::domain::LockType>& lock);
// The same for a lock written here (created or changed on this device), which must also be one a
// user can open: a random-text lock with neither a text nor a length is refused.
vantrel_runtime::Result<void> validate_authored_lock(
    const std::optional<vantrel_core::domain::LockType>& lock);

// Keeps a password lock's password only as its hash: a clear password (as the page sends what was
// typed) is replaced by a fresh salted hash, a usable hash stays as it is, and an unusable one is
// refused with INVALID_ARGUMENT. Other locks are left alone. Slow for a clear password (a tenth of a
// second): call it outside every lock. Run after `validate_profile_lock`, which judges the clear text.
vantrel_runtime::Result<void> keep_password_hashed(std::optional<vantrel_core::domain::LockType>& lock);

// A newly authored end date of a code lock must lie in the future; an unchanged one may lie in the
// past. INVALID_ARGUMENT "the end date must be in the future" otherwise. `now_unix` is the current time.
vantrel_runtime::Result<void> validate_authored_end_date(
    const std::optional<vantrel_core::domain::LockType>& stored,
    const std::optional<vantrel_core::domain::LockType>& candidate, std::uint64_t now_unix);
// The same, reading the system clock.
vantrel_runtime::Result<void> validate_authored_end_date(
    const std::optional<vantrel_core::domain::LockType>& stored,
    const std::optional<vantrel_core::domain::LockType>& candidate);

// One time-window leaf from "00:00" to "23:59": true all day.
vantrel_core::domain::Expr default_always_active_activation();

}  // namespace vantrel_daemon_backend::lock_policy
