#include "daemon/server/profile_switches.h"

#include "core/locks/lock_policy.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_backend";
constexpr int kAttempts = 8;
constexpr auto kNotFound = vantrel_runtime::ErrorCode::NotFound;
constexpr auto kAborted = vantrel_runtime::ErrorCode::Aborted;
constexpr auto kFailedPrecondition = vantrel_runtime::ErrorCode::FailedPrecondition;

// What stops a restricted profile from being switched off, in the words the desktop app shows.
vantrel_runtime::Error switch_off_refusal(const vantrel_core::domain::Profile& stored,
                                          std::uint64_t now_unix) {
  if (vantrel_core::lock_policy::commitment_in_force(stored, now_unix))
    return vantrel_runtime::Error("This session was committed to and cannot be ended early.",
                                  kFailedPrecondition);
  if (stored.lock && std::holds_alternative<vantrel_core::domain::UnrecognisedLock>(*stored.lock))
    return vantrel_runtime::Error(
        "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this "
        "device to "
        "turn it on or off here.",
        kFailedPrecondition);
  return vantrel_runtime::Error("Profile is locked", kFailedPrecondition);
}

}  // namespace

std::expected<bool, vantrel_runtime::Error> set_profile_enabled_checked(
    vantrel_daemon_backend::Backend& backend, const std::string& id, bool enabled, std::uint64_t now_unix) {
  backend.reconcile_timed_profile_locks(true);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto stored = backend.get_profile(id);
    if (!stored) return std::unexpected(vantrel_runtime::Error("Profile " + id + " not found", kNotFound));
    if (stored->enabled == enabled) return false;
    if (!enabled && vantrel_core::lock_policy::profile_restricted(*stored, now_unix))
      return std::unexpected(switch_off_refusal(*stored, now_unix));
    auto next = *stored;
    next.enabled = enabled;
    auto written = VANTREL_TRY(backend.register_profile_guarded(
        std::move(next), vantrel_daemon_backend::RegisterGuard::stored_equals(stored),
        vantrel_daemon_backend::LocalDirtyChange::Mark));
    if (written) return true;
  }
  return std::unexpected(
      vantrel_runtime::Error("the profile kept changing while it was being switched; try again", kAborted));
}

}  // namespace vantrel_daemon_server
