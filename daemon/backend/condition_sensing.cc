#include "daemon/backend/condition_sensing.h"

#include <asio/this_coro.hpp>

#include "core/expr_access.h"
#include "shared/runtime/notify.h"

namespace vantrel_daemon_backend {
namespace {

// No fix provider runs on this platform yet.
class AbsentFixSource final : public FixSource {
 public:
  std::optional<std::uint8_t> fix_unreadable() const override { return std::nullopt; }
  bool provider_absent() const override { return true; }
  std::optional<std::pair<std::string, std::string>> borrowed_from() const override { return std::nullopt; }
};

// A leaf whose sensor does not run here: it never reports and ends only when its task is aborted.
class SilentLeafStream final : public LeafStream {
 public:
  asio::awaitable<std::optional<LeafState>> next() override {
    co_await quiet_.wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  vantrel_runtime::Notify quiet_;
};

void count_leaves(const vantrel_core::domain::Expr& expr, std::size_t& n) {
  using namespace vantrel_core;
  if (const domain::Expr* inner = expr_access::not_child(expr)) return count_leaves(*inner, n);
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& c : *kids) count_leaves(c, n);
    return;
  }
  if (expr_access::leaf(expr) != nullptr) ++n;
}

}  // namespace

SharedFixSource shared_fix_source() {
  static const SharedFixSource source = std::make_shared<AbsentFixSource>();
  return source;
}

bool network_identity_unreadable() {
  return true;
}

std::atomic<bool>& shared_beacon_demand() {
  static std::atomic<bool> demand{false};
  return demand;
}

std::vector<ConditionStream> condition_streams(const vantrel_core::domain::Expr& expr, const LeafSources&) {
  std::size_t leaves = 0;
  count_leaves(expr, leaves);
  std::vector<ConditionStream> out;
  out.reserve(leaves);
  for (std::size_t i = 0; i < leaves; ++i) {
    out.push_back(ConditionStream{LeafFreshness::Local, std::make_unique<SilentLeafStream>()});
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
  return false;
}

bool update_refused_with_places_unsealed(const Profile&, const Profile&, std::uint64_t) {
  // No vault key is held on this device, so sealed places cannot be opened: refused.
  return true;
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
