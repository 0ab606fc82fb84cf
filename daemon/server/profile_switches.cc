#include "daemon/server/profile_switches.h"

#include "core/locks/lock_policy.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_backend";
constexpr int kAttempts = 8;
constexpr auto kNotFound = vantrel_runtime::ErrorCode::NotFound;
constexpr auto kAborted = vantrel_runtime::ErrorCode::Aborted;
}  // namespace

std::expected<bool, vantrel_runtime::Error> set_profile_enabled_checked(
    vantrel_daemon_backend::Backend& backend, const std::string& id, bool enabled, std::uint64_t now_unix) {
  backend.reconcile_timed_profile_locks(true);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto stored = backend.get_profile(id);
    if (!stored) return std::unexpected(vantrel_runtime::Error("Profile " + id + " not found", kNotFound));
    if (stored->enabled == enabled) return false;
    if (!enabled && vantrel_core::lock_policy::profile_restricted(*stored, now_unix))
      return std::unexpected(vantrel_daemon_backend::restriction_refusal(*stored, now_unix));
    auto next = *stored;
    next.enabled = enabled;
    auto written = backend.register_profile_guarded(
        std::move(next), vantrel_daemon_backend::RegisterGuard::stored_equals(stored),
        vantrel_daemon_backend::LocalDirtyChange::Mark);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return true;
  }
  return std::unexpected(
      vantrel_runtime::Error("the profile kept changing while it was being switched; try again", kAborted));
}

std::optional<vantrel_runtime::Error> remove_profile_checked(vantrel_daemon_backend::Backend& backend,
                                                             const std::string& id, std::uint64_t now_unix) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto stored = backend.get_profile(id);
    if (!stored) return vantrel_runtime::Error("Profile with id '" + id + "' not found", kNotFound);
    if (vantrel_core::lock_policy::profile_restricted(*stored, now_unix))
      return vantrel_daemon_backend::restriction_refusal(*stored, now_unix);
    std::optional<vantrel_daemon_backend::RuntimeProfile> removed;
    {
      auto& handle = *backend.profiles();
      std::unique_lock lock(handle.mutex);
      auto found = handle.entries.find(id);
      if (found != handle.entries.end() && found->second.profile == *stored) {
        removed = std::move(found->second);
        handle.entries.erase(found);
      }
    }
    if (!removed) {
      VLOG_INFO(
          kTarget,
          "delete_profile: the stored row changed while this delete was being judged (a pull landed) \u2014 "
          "judging it again",
          {"profile_id", id}, {"attempt", attempt + 1});
      continue;
    }
    removed->cancel.cancel();
    {
      auto& readings = *backend.leaf_readings();
      std::unique_lock lock(readings.mutex);
      readings.tables.erase(id);
    }
    // Dropping the entry closes its activation channel, which ends the profile's watch streams.
    removed.reset();
    backend.save_profiles();
    backend.recompile();
    return std::nullopt;
  }
  return vantrel_runtime::Error("the profile kept changing while it was being deleted; try again", kAborted);
}

}  // namespace vantrel_daemon_server
