// Switching a profile on or off and deleting it, judged against the lock policy: the conservative
// forms the profile handlers use until the backend's own switching and deletion flows exist.
// Neither ever loosens a restricted profile: switching off and deleting are refused while a lock is
// in force or a committed session runs; switching on is always allowed.
//
// Both judge a snapshot of the stored row and write only while the row is still the judged one,
// judging again (at most 8 times) when a concurrent write changed it.
//
// REQUIRES: the caller holds the read side of the server's backend lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "daemon/backend/backend.h"

namespace vantrel_daemon_server {

// Whether the stored state changed. Errors: NOT_FOUND "Profile {id} not found", the lock
// policy's FAILED_PRECONDITION refusal, ABORTED after 8 lost races.
std::expected<bool, vantrel_runtime::Error> set_profile_enabled_checked(
    vantrel_daemon_backend::Backend& backend, const std::string& id, bool enabled, std::uint64_t now_unix);

// Nothing on removal, else the refusal: NOT_FOUND "Profile with id '{id}' not found", the lock
// policy's refusal, or ABORTED "the profile kept changing while it was being deleted; try again".
std::optional<vantrel_runtime::Error> remove_profile_checked(vantrel_daemon_backend::Backend& backend,
                                                             const std::string& id, std::uint64_t now_unix);

}  // namespace vantrel_daemon_server
