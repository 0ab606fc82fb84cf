#include "daemon/backend/sensing_inputs.h"

#include <mutex>

namespace vantrel_daemon_backend {

vantrel_runtime::Result<bool> LiveHost::vault_key_present() const {
  return vantrel_daemon_backend::vault_key_present();
}
LocationPermission LiveHost::network_permission() const {
  return 0;
}
bool LiveHost::network_identity_unreadable() const {
  return vantrel_daemon_backend::network_identity_unreadable();
}
std::optional<std::uint8_t> LiveHost::geofence_fix_unreadable() const {
  return shared_fix_source()->fix_unreadable();
}
bool LiveHost::geofence_provider_absent() const {
  return shared_fix_source()->provider_absent();
}
std::optional<std::string> LiveHost::geofence_borrowed_from() const {
  auto from = shared_fix_source()->borrowed_from();
  if (!from) return std::nullopt;
  return from->second.empty() ? from->first : from->second;
}

SensingInputs sensing_inputs(const HostFacts& host, const RemoteLeafSlot& remote,
                             const DesktopTracker& desktop) {
  SensingInputs out;
  const ProbeStatus probe = desktop.probe_status();
  out.window_probe_reason = probe.reason;
  out.window_probe_usable = probe.status != 2;
  out.location_access = host.network_permission();
  {
    std::shared_lock lock(remote.mutex);
    out.remote_relay_live = remote.source != nullptr && remote.source->relay_live();
  }
  auto key = host.vault_key_present();
  out.vault_key_on_device = !key || *key;
  out.network_identity_hidden = host.network_identity_unreadable();
  out.fix_unreadable_reason = host.geofence_fix_unreadable();
  out.location_provider_absent = host.geofence_provider_absent();
  out.fix_lender = host.geofence_borrowed_from();
  return out;
}

std::vector<ConditionSensingEntry> condition_sensing(const SensingInputs& in) {
  constexpr std::uint32_t kLimit = 3, kProductive = 4, kGeofence = 9, kNetwork = 10;
  std::vector<ConditionSensingEntry> out;
  const bool usage_readable = in.window_probe_usable;
  out.push_back({kLimit, static_cast<std::uint8_t>(usage_readable ? 0 : 1),
                 usage_readable ? "" : "no window activity can be watched on this device"});
  out.push_back({kProductive, static_cast<std::uint8_t>(usage_readable ? 0 : 1),
                 usage_readable ? "" : "no window activity can be watched on this device"});
  if (!in.vault_key_on_device) {
    out.push_back({kGeofence, 2, "this device is not yet let into the account's vault"});
    out.push_back({kNetwork, 2, "this device is not yet let into the account's vault"});
    return out;
  }
  const bool place_unreadable = in.location_provider_absent || in.fix_unreadable_reason.has_value();
  out.push_back({kGeofence, static_cast<std::uint8_t>(place_unreadable ? 1 : 0),
                 place_unreadable ? "this device's location cannot be read now" : ""});
  out.push_back({kNetwork, static_cast<std::uint8_t>(in.network_identity_hidden ? 1 : 0),
                 in.network_identity_hidden ? "the current network cannot be identified now" : ""});
  return out;
}

}  // namespace vantrel_daemon_backend
