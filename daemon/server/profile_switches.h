// Switching a profile on or off, judged against the lock policy: the conservative form the profile
// handlers use until the backend's own switching flow exists. It never loosens a restricted
// profile: switching off is refused while a lock is in force or a committed session runs;
// switching on is always allowed.
//
// It judges a snapshot of the stored row and writes only while the row is still the judged one,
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

}  // namespace vantrel_daemon_server
