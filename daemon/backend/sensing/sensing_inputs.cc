#include "daemon/backend/sensing/sensing_inputs.h"

namespace vantrel_daemon_backend::enforcement_plan {
namespace {

struct Sources {
  std::mutex mutex;
  LiveSources sources;
};

Sources& sources() {
  static Sources* s = new Sources();
  return *s;
}

LiveSources current() {
  std::lock_guard lock(sources().mutex);
  return sources().sources;
}

}  // namespace

void install_live_sources(LiveSources s) {
  std::lock_guard lock(sources().mutex);
  sources().sources = std::move(s);
}

std::expected<bool, std::string> LiveHost::vault_key_present() const {
  auto s = current();
  if (!s.vault_key_present) return std::unexpected(std::string("no vault store is installed"));
  return s.vault_key_present();
}

LocationPermission LiveHost::network_permission() const {
  return vantrel_daemon_shared::location_permission::location_permission();
}

bool LiveHost::network_identity_unreadable() const {
  auto s = current();
  return s.network_identity_unreadable ? s.network_identity_unreadable() : true;
}

std::optional<UnreadableCause> LiveHost::geofence_fix_unreadable() const {
  auto s = current();
  return s.fix_unreadable ? s.fix_unreadable() : std::optional<UnreadableCause>(UnreadableCause::Unnamed);
}

bool LiveHost::geofence_provider_absent() const {
  auto s = current();
  return s.provider_absent ? s.provider_absent() : true;
}

std::optional<std::string> LiveHost::geofence_borrowed_from() const {
  auto s = current();
  if (!s.borrowed_from) return std::nullopt;
  auto provenance = s.borrowed_from();
  if (!provenance) return std::nullopt;
  return provenance->second.empty() ? provenance->first : provenance->second;
}

SensingInputs sensing_inputs(const HostFacts& host, const RemoteRelaySlot& remote,
                             const ProbeStatusSource& probe) {
  SensingInputs in;
  const ProbeStatus status = probe ? probe() : ProbeStatus{};
  in.window_probe_reason = status.reason;
  in.window_probe_usable = status.status != 2;
  in.location_access = host.network_permission();
  {
    std::shared_lock lock(remote.mutex);
    in.remote_relay_live = remote.relay_live ? remote.relay_live() : false;
  }
  const auto vault = host.vault_key_present();
  in.vault_key_on_device = !vault.has_value() || *vault;
  in.network_identity_hidden = host.network_identity_unreadable();
  in.fix_unreadable_reason = host.geofence_fix_unreadable();
  in.location_provider_absent = host.geofence_provider_absent();
  in.fix_lender = host.geofence_borrowed_from();
  return in;
}

}  // namespace vantrel_daemon_backend::enforcement_plan
