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

std::vector<ConditionSensingEntry> condition_sensing(const enforcement_plan::SensingInputs& in) {
  constexpr std::uint32_t kLimit = 3, kProductive = 4, kGeofence = 9, kNetwork = 10;
  std::vector<ConditionSensingEntry> out;
  const bool usage_readable = in.window_probe_usable;
  const char* no_windows = "no window activity can be watched on this device";
  out.push_back(
      {kLimit, static_cast<std::uint8_t>(usage_readable ? 0 : 1), usage_readable ? "" : no_windows});
  out.push_back(
      {kProductive, static_cast<std::uint8_t>(usage_readable ? 0 : 1), usage_readable ? "" : no_windows});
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
