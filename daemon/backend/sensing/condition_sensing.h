// What the profile backend uses of condition sensing: the leaf streams a profile's condition tree is
// made of, the location and relay sources behind them, and the vault-key questions of the edit
// judgement.
//
// Sensors for places and networks do not run on this platform yet. Until they do, every sensed leaf
// gets a stream that never reports, so the activation evaluation sees no reading for it (a leaf
// without a reading never switches blocking off), the fix source reports no provider, the network
// identity reads as unreadable and no vault key is held on this device.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/activation.h"
#include "core/domain.h"
#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/catalog.h"
#include "daemon/backend/sensing/sensing_inputs.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend {

using vantrel_core::activation::LeafState;

// How long a leaf's reading counts: Expiring (relayed from another of the user's devices) for 90 s
// after it arrived, Lasting (sensed here) until the leaf's next reading.
enum class LeafFreshness : std::uint8_t { Expiring, Lasting };

// One leaf's sensor: yields readings while it is polled, stops when dropped.
class LeafStream {
 public:
  virtual ~LeafStream() = default;
  // The next reading; nullopt once the stream has ended. Ends with operation_aborted when the
  // awaiting task is aborted.
  virtual asio::awaitable<std::optional<LeafState>> next() = 0;
};

// The location fix source.
class FixSource {
 public:
  virtual ~FixSource() = default;
  // Why the fix cannot be read now (one of five reasons, 0..4); none when it can.
  virtual std::optional<std::uint8_t> fix_unreadable() const = 0;
  virtual bool provider_absent() const = 0;
  // The provenance of the current borrowed fix (two texts), or none.
  virtual std::optional<std::pair<std::string, std::string>> borrowed_from() const = 0;
};
using SharedFixSource = std::shared_ptr<FixSource>;

// Readings relayed from the user's other devices.
class RemoteLeafSource {
 public:
  virtual ~RemoteLeafSource() = default;
  // This device's identifier in the account.
  virtual std::string device_id() const { return {}; }
  // A stream of the value another device publishes for `condition_id` (none when this source has
  // no way to follow one).
  virtual std::unique_ptr<LeafStream> remote_leaf(std::string condition_id) {
    (void)condition_id;
    return nullptr;
  }
  virtual bool relay_live() const = 0;
};
using SharedRemoteLeafSource = std::shared_ptr<RemoteLeafSource>;

// The process-wide fix source (taken once by the backend).
SharedFixSource shared_fix_source();
// Whether the current network's identity cannot be read now (the process-wide network sensor).
bool network_identity_unreadable();
// Tells the beacon code whether some enabled profile depends on a place.
std::atomic<bool>& shared_beacon_demand();

// The bundle a condition tree is built from.
struct LeafSources {
  SharedDesktopTracker desktop;
  SharedBlockLists block_lists;
  std::shared_ptr<const vantrel_core::domain::Rules> rules;
  SharedRemoteLeafSource remote;  // may be null
  SharedFixSource location;
};

struct ConditionStream {
  LeafFreshness freshness = LeafFreshness::Lasting;
  // Null for a leaf whose sensor does not run here: it never reports, so nothing waits on it.
  std::unique_ptr<LeafStream> stream;
};

// A profile's activation condition with a stream at every leaf. Built for one registration, its
// streams are taken out at once and the tree is gone.
struct BoolTree {
  struct And {
    std::vector<BoolTree> operands;
  };
  struct Or {
    std::vector<BoolTree> operands;
  };
  struct Not {
    std::unique_ptr<BoolTree> operand;
  };
  // A leaf the policy core evaluates by itself (time, calendar, usage), or a sensed leaf whose sensor
  // does not run here: it never reports.
  struct Silent {};
  struct Watched {
    LeafFreshness freshness = LeafFreshness::Lasting;
    std::unique_ptr<LeafStream> stream;
  };
  std::variant<And, Or, Not, Silent, Watched> node;

  // The leaf streams, one per leaf (a silent one included, as a null stream), depth-first, operands
  // left to right, straight through not nodes: the same walk by which the policy core numbers the
  // leaves it evaluates, so a stream's position is its leaf index in the leaf-readings table.
  static std::vector<ConditionStream> extract_condition_streams(BoolTree tree);
};

// The tree of `expr`; `negated` is true when `expr` lies under an odd number of not nodes, and sets
// the polarity of a place leaf. A place used both ways within `expr` is sensed with the margins of
// both uses at each of its leaves. Never fails.
BoolTree bool_tree_from_expr_at(const vantrel_core::domain::Expr& expr, const LeafSources& sources,
                                bool negated);

// The tree of a profile's condition and its leaf streams: `extract_condition_streams` of
// `bool_tree_from_expr_at` (expr, sources, false). A profile none of whose leaves has a stream gets
// no condition task at all.
std::vector<ConditionStream> condition_streams(const vantrel_core::domain::Expr& expr,
                                               const LeafSources& sources);
// The builder the backend calls; tests put scripted sensors behind it.
using ConditionStreamBuilder =
    std::function<std::vector<ConditionStream>(const vantrel_core::domain::Expr&, const LeafSources&)>;

// True when a Geofence leaf occurs anywhere in the expression.
bool expr_mentions_geofence(const vantrel_core::domain::Expr& expr);

// Whether this device holds the account's vault key; an error when the vault store cannot be read.
vantrel_runtime::Result<bool> vault_key_present();
// Whether this device tells the account's other devices that it senses on-network conditions: exactly
// when the vault key is held (an error counts as not held).
bool advertises_network_sensing();

// The edit judgement's place check: repeats the restriction test with the vault key so that sealed
// places can be compared. Without a readable vault key it answers true (refused).
bool update_refused_with_places_unsealed(const Profile& stored, const Profile& candidate, std::uint64_t now);

// The backend's slot for the remote-leaf source; none until the daemon server installs one.
struct RemoteLeafSlot {
  mutable std::shared_mutex mutex;
  SharedRemoteLeafSource source;
};
using SharedRemoteLeafSlot = std::shared_ptr<RemoteLeafSlot>;

// One condition kind's sensing status: 0 sensed, 1 unreadable (not sensable at the moment), 2
// unsensable (not until this device is let into the account's vault).
struct ConditionSensingEntry {
  std::uint32_t condition_type = 0;  // the protocol's condition type: 9 place, 10 network, 3, 4 usage
  std::uint8_t status = 0;
  std::string reason;      // what the user is told; empty when sensed
  bool durable = false;    // the problem cannot go away on this computer
  std::uint8_t cause = 0;  // why a place cannot be read: the fix ladder's cause (0 unnamed or none)
  bool operator==(const ConditionSensingEntry&) const = default;
};
// The sensing judgement over the report, one row per condition kind in this order: place, network,
// usage limit, productive time.
std::vector<ConditionSensingEntry> condition_sensing(const enforcement_plan::SensingInputs& inputs);

}  // namespace vantrel_daemon_backend
