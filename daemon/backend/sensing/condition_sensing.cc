#include "daemon/backend/sensing/condition_sensing.h"

#include <asio/this_coro.hpp>

#include "core/expr_access.h"
#include "core/geofence.h"
#include "core/locks/lock_policy.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/sensing/network_sensor.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend {
namespace {

// The host facts' view of the fix ladder; no provider until the daemon installed its access.
class LadderFacts final : public FixSource {
 public:
  std::optional<std::uint8_t> fix_unreadable() const override {
    auto sensing = geofence_sensor::shared_sensing();
    if (!sensing) return std::nullopt;
    auto cause = sensing->fix->fix_unreadable();
    if (!cause) return std::nullopt;
    return static_cast<std::uint8_t>(*cause);
  }
  bool provider_absent() const override {
    auto sensing = geofence_sensor::shared_sensing();
    return !sensing || sensing->fix->provider_absent();
  }
  std::optional<std::pair<std::string, std::string>> borrowed_from() const override {
    auto sensing = geofence_sensor::shared_sensing();
    if (!sensing) return std::nullopt;
    auto from = sensing->fix->adopted_borrow();
    if (!from) return std::nullopt;
    return std::make_pair(from->device_id, from->device_label);
  }
};

}  // namespace

SharedFixSource shared_fix_source() {
  static const SharedFixSource source = std::make_shared<LadderFacts>();
  return source;
}

bool network_identity_unreadable() {
  return network_sensor::shared_sensor()->identity_unreadable();
}

std::atomic<bool>& shared_beacon_demand() {
  static std::atomic<bool> demand{false};
  return demand;
}

namespace {

// What every leaf of one tree is built with: the sensing it needs, found once per tree.
struct TreeSensors {
  std::optional<network_sensor::WifiAccess> access;
  // Each place leaf of the whole expression with its polarity there (a place used both ways is
  // judged so at each of its leaves).
  std::vector<vantrel_core::geofence::GeofenceLeaf> fences;
  std::optional<geofence_sensor::GeofenceSensing> sensing;
};

BoolTree leaf_tree(const vantrel_core::domain::Condition& leaf, const TreeSensors& sensors) {
  namespace domain = vantrel_core::domain;
  const auto* network = std::get_if<domain::OnNetworkCondition>(&leaf.config);
  if (leaf.type == domain::ConditionType::OnNetwork && network && sensors.access && sensors.access->clock) {
    return BoolTree{BoolTree::Watched{
        LeafFreshness::Lasting, network_sensor::on_network_stream(
                                    network->nickname, network->bssid_hashes, network_sensor::shared_sensor(),
                                    *sensors.access->clock, sensors.access->poll_interval)}};
  }
  const auto* place = std::get_if<domain::GeofenceCondition>(&leaf.config);
  if (leaf.type == domain::ConditionType::Geofence && place && sensors.sensing) {
    auto it = std::find_if(sensors.fences.begin(), sensors.fences.end(),
                           [&](const auto& f) { return f.geofence_id == place->geofence_id; });
    if (it != sensors.fences.end()) {
      const auto& sensing = *sensors.sensing;
      return BoolTree{BoolTree::Watched{
          LeafFreshness::Lasting,
          geofence_sensor::geofence_stream(*it, sensing.fix, *sensing.clock, sensing.poll)}};
    }
  }
  return BoolTree{BoolTree::Silent{}};
}

BoolTree tree_of(const vantrel_core::domain::Expr& expr, const TreeSensors& sensors) {
  using namespace vantrel_core;
  if (const domain::Expr* inner = expr_access::not_child(expr))
    return BoolTree{BoolTree::Not{std::make_unique<BoolTree>(tree_of(*inner, sensors))}};
  if (const auto* kids = expr_access::children(expr)) {
    std::vector<BoolTree> operands;
    operands.reserve(kids->size());
    for (const auto& c : *kids) operands.push_back(tree_of(c, sensors));
    if (expr_access::and_children(expr)) return BoolTree{BoolTree::And{std::move(operands)}};
    return BoolTree{BoolTree::Or{std::move(operands)}};
  }
  if (const domain::Condition* leaf = expr_access::leaf(expr)) return leaf_tree(*leaf, sensors);
  return BoolTree{BoolTree::Silent{}};
}

void take_streams(BoolTree& tree, std::vector<ConditionStream>& out) {
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, BoolTree::And> || std::is_same_v<T, BoolTree::Or>) {
          for (auto& operand : node.operands) take_streams(operand, out);
        } else if constexpr (std::is_same_v<T, BoolTree::Not>) {
          take_streams(*node.operand, out);
        } else if constexpr (std::is_same_v<T, BoolTree::Silent>) {
          out.push_back(ConditionStream{LeafFreshness::Lasting, nullptr});
        } else {
          out.push_back(ConditionStream{node.freshness, std::move(node.stream)});
        }
      },
      tree.node);
}

}  // namespace

BoolTree bool_tree_from_expr_at(const vantrel_core::domain::Expr& expr, const LeafSources&, bool negated) {
  TreeSensors sensors;
  sensors.access = network_sensor::wifi_access();
  vantrel_core::geofence::collect_leaves(
      expr, negated ? vantrel_core::geofence::kNegated : vantrel_core::geofence::kPlain, sensors.fences);
  if (!sensors.fences.empty()) sensors.sensing = geofence_sensor::shared_sensing();
  return tree_of(expr, sensors);
}

std::vector<ConditionStream> BoolTree::extract_condition_streams(BoolTree tree) {
  std::vector<ConditionStream> out;
  take_streams(tree, out);
  return out;
}

std::vector<ConditionStream> condition_streams(const vantrel_core::domain::Expr& expr,
                                               const LeafSources& sources) {
  return BoolTree::extract_condition_streams(bool_tree_from_expr_at(expr, sources, false));
}

bool expr_mentions_geofence(const vantrel_core::domain::Expr& expr) {
  using namespace vantrel_core;
  if (const domain::Expr* inner = expr_access::not_child(expr)) return expr_mentions_geofence(*inner);
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& c : *kids)
      if (expr_mentions_geofence(c)) return true;
    return false;
  }
  const domain::Condition* leaf = expr_access::leaf(expr);
  return leaf != nullptr && leaf->type == domain::ConditionType::Geofence;
}

vantrel_runtime::Result<bool> vault_key_present() {
  return vault_enrollment::vault_key_present();
}

bool advertises_network_sensing() {
  auto present = vault_key_present();
  return present && *present;
}

bool update_refused_with_places_unsealed(const Profile& stored, const Profile& candidate, std::uint64_t now) {
  auto key = vault_enrollment::vault_key_bytes();
  if (!key) {
    VLOG_WARN("vantrel_daemon_backend::vault", "vault key unreadable; places judged opaque",
              {"error", key.error().message});
    return true;
  }
  if (!*key) return true;
  return vantrel_core::lock_policy::update_refused_by_restriction_with_vault(
      stored, candidate, now, vantrel_core::geofence::VaultKey((*key)->data(), (*key)->size()));
}

namespace {

using enforcement_plan::LocationPermission;
using enforcement_plan::UnreadableCause;

constexpr std::uint32_t kLimitReached = 3, kProductiveTimeReached = 4, kGeofence = 9, kOnNetwork = 10;
constexpr std::uint8_t kSensed = 0, kUnreadable = 1, kUnsensable = 2;

// The user texts of the rows. The location service of this system is GeoClue, read by the location
// agent (a user service that starts when the user logs in); the network texts write "Wi\u2011Fi"
// with a non-breaking hyphen, the place text a plain one.
constexpr std::string_view kNoWifiHardware =
    "This computer has no Wi-Fi hardware, so it can never work out where it is.";

std::string_view fix_unreadable_text(UnreadableCause cause) {
  switch (cause) {
    case UnreadableCause::Unnamed:
      break;
    case UnreadableCause::LocationAgentUnreachable:
      return "The helper Vantrel uses to ask this computer's location service where it is isn't running. It "
             "starts when you log in, so logging out and back in usually brings it back.";
    case UnreadableCause::LocationOsRefused:
      return "This computer's location service isn't letting Vantrel look. Turn Location Services on for "
             "Vantrel in your desktop's settings, under Privacy.";
    case UnreadableCause::LocationOsNotDelivering:
      return "Vantrel's location helper is running, and this computer's location service has never sent it "
             "anything at all \u2014 so waiting won't help. Restarting this computer is what usually clears "
             "it.";
    case UnreadableCause::LocationAwaitingFirstFix:
      return "Vantrel's location helper is running and hasn't been handed a position yet. It usually "
             "arrives within a minute or two.";
  }
  return "Vantrel asks this computer's location service where it is through a helper that runs when "
         "you're logged in, and that helper hasn't said what the trouble is yet.";
}

constexpr std::string_view kNetworkPermissionDenied =
    "Location access is off, so Vantrel cannot tell which Wi\u2011Fi network you are on. Profiles that "
    "depend on a network stay on until you turn it back on.";
constexpr std::string_view kNetworkPermissionNotDetermined =
    "Vantrel has not been given location access yet, so it cannot tell which Wi\u2011Fi network you are "
    "on. Profiles that depend on a network stay on until it can.";
constexpr std::string_view kNetworkPermissionRestricted =
    "Location access is blocked by a device policy, so Vantrel cannot tell which Wi\u2011Fi network you "
    "are on. Profiles that depend on a network stay on.";
constexpr std::string_view kNetworkUnreadable =
    "Vantrel can't tell which Wi\u2011Fi network this computer is on right now, so profiles that depend "
    "on a network stay on until it can.";
constexpr std::string_view kNotLetIn =
    "This computer hasn't been let in to your private networks and places yet, so it has no way to "
    "recognise your Wi\u2011Fi. Open Vantrel on a device you already use, go to Settings, and approve it "
    "under \"A new device wants access\".";

std::string_view usage_unreadable_text(const std::optional<std::string>& probe_status) {
  if (probe_status == "x11_unavailable")
    return "Vantrel can't find a graphical session on this computer, so it can't measure app or website "
           "time right now.";
  if (probe_status == "no_display")
    return "Vantrel isn't attached to this computer's graphical session, so it can't measure app or "
           "website time until it is.";
  if (probe_status == "wayland")
    return "This desktop session is Wayland, which has no way for an app to see which window is focused, "
           "so Vantrel can't measure app or website time in it.";
  return "Vantrel can't see which window is focused on this computer, so it can't measure app or website "
         "time right now.";
}

ConditionSensingEntry sensed(std::uint32_t type) {
  return {type, kSensed, "", false, 0};
}

ConditionSensingEntry geofence_row(const enforcement_plan::SensingInputs& in) {
  // A fix borrowed from another of the user's devices places this one whatever its own ladder says.
  if (in.fix_lender) return sensed(kGeofence);
  if (in.location_provider_absent) return {kGeofence, kUnreadable, std::string(kNoWifiHardware), true, 0};
  if (in.fix_unreadable_reason) {
    const UnreadableCause cause = *in.fix_unreadable_reason;
    return {kGeofence, kUnreadable, std::string(fix_unreadable_text(cause)), false,
            static_cast<std::uint8_t>(cause)};
  }
  return sensed(kGeofence);
}

ConditionSensingEntry network_row(const enforcement_plan::SensingInputs& in) {
  auto unreadable = [](std::string_view text) {
    return ConditionSensingEntry{kOnNetwork, kUnreadable, std::string(text), false, 0};
  };
  switch (in.location_access) {
    case LocationPermission::Denied:
      return unreadable(kNetworkPermissionDenied);
    case LocationPermission::NotDetermined:
      return unreadable(kNetworkPermissionNotDetermined);
    case LocationPermission::Restricted:
      return unreadable(kNetworkPermissionRestricted);
    case LocationPermission::NotRequired:
    case LocationPermission::Granted:
      break;
  }
  if (in.network_identity_hidden) return unreadable(kNetworkUnreadable);
  if (!in.vault_key_on_device) return {kOnNetwork, kUnsensable, std::string(kNotLetIn), false, 0};
  return sensed(kOnNetwork);
}

ConditionSensingEntry usage_row(std::uint32_t type, const enforcement_plan::SensingInputs& in) {
  if (in.window_probe_usable) return sensed(type);
  return {type, kUnreadable, std::string(usage_unreadable_text(in.window_probe_reason)), false, 0};
}

}  // namespace

std::vector<ConditionSensingEntry> condition_sensing(const enforcement_plan::SensingInputs& in) {
  return {geofence_row(in), network_row(in), usage_row(kLimitReached, in),
          usage_row(kProductiveTimeReached, in)};
}

}  // namespace vantrel_daemon_backend
