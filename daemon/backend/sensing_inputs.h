// What this device can sense right now for the activation conditions, and the judgement of which
// condition kinds can be sensed. The profile executor builds the report on every compilation; the
// capabilities handler reads it through the backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daemon/backend/condition_sensing.h"
#include "daemon/backend/desktop_tracker.h"

namespace vantrel_daemon_backend {

// The process's location-permission state, 0..4 (0 and 1 raise no permission problem).
using LocationPermission = std::uint8_t;

// Facts about this device, read afresh on every call.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual vantrel_runtime::Result<bool> vault_key_present() const = 0;
  virtual LocationPermission network_permission() const = 0;
  virtual bool network_identity_unreadable() const = 0;
  virtual std::optional<std::uint8_t> geofence_fix_unreadable() const = 0;
  virtual bool geofence_provider_absent() const = 0;
  virtual std::optional<std::string> geofence_borrowed_from() const = 0;
};

// The production facts, from the process-wide sensors.
class LiveHost final : public HostFacts {
 public:
  vantrel_runtime::Result<bool> vault_key_present() const override;
  LocationPermission network_permission() const override;
  bool network_identity_unreadable() const override;
  std::optional<std::uint8_t> geofence_fix_unreadable() const override;
  bool geofence_provider_absent() const override;
  std::optional<std::string> geofence_borrowed_from() const override;
};

struct SensingInputs {
  std::optional<std::string> window_probe_reason;
  std::optional<std::string> fix_lender;
  bool window_probe_usable = false;
  bool remote_relay_live = false;
  bool vault_key_on_device = false;
  bool network_identity_hidden = false;
  bool location_provider_absent = false;
  LocationPermission location_access = 0;
  std::optional<std::uint8_t> fix_unreadable_reason;
  bool operator==(const SensingInputs&) const = default;
};

// The optional remote-leaf source slot the backend installs a source into.
struct RemoteLeafSlot {
  mutable std::shared_mutex mutex;
  SharedRemoteLeafSource source;
};
using SharedRemoteLeafSlot = std::shared_ptr<RemoteLeafSlot>;

SensingInputs sensing_inputs(const HostFacts& host, const RemoteLeafSlot& remote,
                             const DesktopTracker& desktop);

// One condition kind's sensing status: 0 sensable, 1 not sensable at the moment, 2 not sensable until
// this device is let into the account's vault.
struct ConditionSensingEntry {
  std::uint32_t condition_type = 0;
  std::uint8_t status = 0;
  std::string reason;
};
std::vector<ConditionSensingEntry> condition_sensing(const SensingInputs& inputs);

}  // namespace vantrel_daemon_backend
