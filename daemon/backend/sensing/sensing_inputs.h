// What this machine can sense right now for the activation conditions: window focus, networks,
// places, readings relayed from the user's other devices, the vault key. The enforcement planner builds
// the report in every compilation for the sensing judgement, and GetDaemonCapabilities reads it.
//
// The facts about the machine come through `HostFacts`; `LiveHost` reads the process-wide sensors
// (installed by the sensing code as providers), `FakeHostFacts` answers what a test sets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "shared/daemon_shared/location.h"

namespace vantrel_daemon_backend::enforcement_plan {

using LocationPermission = vantrel_daemon_shared::location_permission::PermissionState;

// Why the location fix cannot be read now.
enum class UnreadableCause : std::uint8_t {
  Unnamed = 0,
  LocationAgentUnreachable = 1,
  LocationOsRefused = 2,
  LocationOsNotDelivering = 3,
  LocationAwaitingFirstFix = 4,
};

// Facts about the machine, in the order of the interface's table. Implementations are thread-safe.
class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // Whether this machine holds the account's vault key; an error text when the vault store cannot be
  // read.
  virtual std::expected<bool, std::string> vault_key_present() const = 0;
  // The permission reading the current network's identity needs.
  virtual LocationPermission network_permission() const = 0;
  virtual bool network_identity_unreadable() const = 0;
  virtual std::optional<UnreadableCause> geofence_fix_unreadable() const = 0;
  virtual bool geofence_provider_absent() const = 0;
  // The device the current location fix is borrowed from.
  virtual std::optional<std::string> geofence_borrowed_from() const = 0;
};

// The sources `LiveHost` reads, each installed by its owner once the process-wide sensor exists. An
// uninstalled source answers as the comment says.
struct LiveSources {
  std::function<std::expected<bool, std::string>()> vault_key_present;  // unset: an error ("no vault store")
  std::function<bool()> network_identity_unreadable;                    // unset: true
  std::function<std::optional<UnreadableCause>()> fix_unreadable;       // unset: Unnamed
  std::function<bool()> provider_absent;                                // unset: true
  // The provenance of the current borrowed fix: (device id, device name), or nothing.
  std::function<std::optional<std::pair<std::string, std::string>>()> borrowed_from;  // unset: nothing
};
// Replaces the process-wide sources (start-up wiring; tests).
void install_live_sources(LiveSources sources);

// Reads every answer afresh from the installed sources and the location permission.
class LiveHost final : public HostFacts {
 public:
  std::expected<bool, std::string> vault_key_present() const override;
  LocationPermission network_permission() const override;
  bool network_identity_unreadable() const override;
  std::optional<UnreadableCause> geofence_fix_unreadable() const override;
  bool geofence_provider_absent() const override;
  // The provenance's name when it is not empty, else its id.
  std::optional<std::string> geofence_borrowed_from() const override;
};

// Answers what a test sets.
class FakeHostFacts final : public HostFacts {
 public:
  struct Answers {
    std::expected<bool, std::string> vault_key_present = false;
    LocationPermission network_permission = LocationPermission::Granted;
    bool network_identity_unreadable = false;
    std::optional<UnreadableCause> fix_unreadable;
    bool provider_absent = false;
    std::optional<std::string> borrowed_from;
  };
  void set(Answers a) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(a);
  }
  std::expected<bool, std::string> vault_key_present() const override { return get().vault_key_present; }
  LocationPermission network_permission() const override { return get().network_permission; }
  bool network_identity_unreadable() const override { return get().network_identity_unreadable; }
  std::optional<UnreadableCause> geofence_fix_unreadable() const override { return get().fix_unreadable; }
  bool geofence_provider_absent() const override { return get().provider_absent; }
  std::optional<std::string> geofence_borrowed_from() const override { return get().borrowed_from; }

 private:
  Answers get() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  mutable std::mutex mutex_;
  Answers answers_;
};

// The window probe's status: 0 usable, 1 needs the accessibility permission, 2 no graphical login.
struct ProbeStatus {
  std::uint8_t status = 0;
  std::optional<std::string> reason;  // "accessibility", "no_gui_session"
};
using ProbeStatusSource = std::function<ProbeStatus()>;

// The installed remote-leaf source, seen through whether its relay is live. The slot may be empty.
struct RemoteRelaySlot {
  mutable std::shared_mutex mutex;
  std::function<bool()> relay_live;  // empty: no source installed
};

struct SensingInputs {
  std::optional<std::string> window_probe_reason;
  std::optional<std::string> fix_lender;
  bool window_probe_usable = false;
  bool remote_relay_live = false;
  bool vault_key_on_device = false;  // an unreadable vault store counts as present
  bool network_identity_hidden = false;
  bool location_provider_absent = false;
  LocationPermission location_access = LocationPermission::NotRequired;
  std::optional<UnreadableCause> fix_unreadable_reason;
  bool operator==(const SensingInputs&) const = default;
};

// Builds the report from the host facts, the remote-leaf slot and the window probe (an empty probe
// source counts as usable with no reason).
SensingInputs sensing_inputs(const HostFacts& host, const RemoteRelaySlot& remote,
                             const ProbeStatusSource& probe);

}  // namespace vantrel_daemon_backend::enforcement_plan
