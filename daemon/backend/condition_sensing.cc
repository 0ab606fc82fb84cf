#include "daemon/backend/condition_sensing.h"

#include <asio/this_coro.hpp>

#include "core/expr_access.h"
#include "core/geofence.h"
#include "core/locks/lock_policy.h"
#include "daemon/backend/geofence_sensor.h"
#include "daemon/backend/network_sensor.h"
#include "daemon/backend/vault_enrollment.h"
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
    auto from = sensing->fix->borrowed_from();
    if (!from) return std::nullopt;
    return std::make_pair(*from, std::string());
  }
};

// The leaves depth-first, operands left to right, through not nodes.
void collect_leaves(const vantrel_core::domain::Expr& expr,
                    std::vector<const vantrel_core::domain::Condition*>& out) {
  using namespace vantrel_core;
  if (const domain::Expr* inner = expr_access::not_child(expr)) return collect_leaves(*inner, out);
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& c : *kids) collect_leaves(c, out);
    return;
  }
  if (const domain::Condition* leaf = expr_access::leaf(expr)) out.push_back(leaf);
}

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

std::vector<ConditionStream> condition_streams(const vantrel_core::domain::Expr& expr, const LeafSources&) {
  std::vector<const vantrel_core::domain::Condition*> leaves;
  collect_leaves(expr, leaves);
  const auto access = network_sensor::wifi_access();
  // Each geofence leaf with its polarity in this expression (a fence used both ways is judged so).
  std::vector<vantrel_core::geofence::GeofenceLeaf> fences;
  vantrel_core::geofence::collect_leaves(expr, vantrel_core::geofence::kPlain, fences);
  const auto sensing = fences.empty() ? std::nullopt : geofence_sensor::shared_sensing();
  std::vector<ConditionStream> out;
  out.reserve(leaves.size());
  for (const auto* leaf : leaves) {
    const auto* network = std::get_if<vantrel_core::domain::OnNetworkCondition>(&leaf->config);
    if (leaf->type == vantrel_core::domain::ConditionType::OnNetwork && network && access && access->clock) {
      out.push_back(ConditionStream{
          LeafFreshness::Local, network_sensor::on_network_stream(network->nickname, network->bssid_hashes,
                                                                  network_sensor::shared_sensor(),
                                                                  *access->clock, access->poll_interval)});
      continue;
    }
    const auto* place = std::get_if<vantrel_core::domain::GeofenceCondition>(&leaf->config);
    if (leaf->type == vantrel_core::domain::ConditionType::Geofence && place && sensing) {
      auto it = std::find_if(fences.begin(), fences.end(),
                             [&](const auto& f) { return f.geofence_id == place->geofence_id; });
      if (it != fences.end()) {
        out.push_back(ConditionStream{
            LeafFreshness::Local,
            geofence_sensor::geofence_stream(*it, sensing->fix, *sensing->clock, sensing->poll)});
        continue;
      }
    }
    out.push_back(ConditionStream{LeafFreshness::Local, nullptr});  // no sensor here: it never reports
  }
  return out;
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

std::vector<ConditionSensingEntry> condition_sensing(const profile_executor::SensingInputs& in) {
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
