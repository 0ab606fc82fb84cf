#include "privileged/dns_steering/dns_steering.h"

#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::dns_steering {
namespace pf = vantrel_platform::packet_filter;

namespace {
constexpr std::string_view kTarget = "vantrel_privileged::dns_steering";

bool ours(const pf::KernelState& s) {
  return s.present && s.label && s.label->starts_with(pf::kSteeringLabelPrefix);
}
}  // namespace

DnsSteering::DnsSteering(std::shared_ptr<pf::PacketFilter> filter, asio::ip::udp::endpoint dns_proxy)
    : filter_(std::move(filter)), rules_(pf::steering_rules_for(dns_proxy)) {}

vantrel_runtime::Result<bool> DnsSteering::raise() {
  std::lock_guard lock(mu_);
  auto state = VANTREL_TRY(filter_->inspect_dns_steering());
  bool was = raised_;
  if (raised_ && state.present && state.label == rules_.label) return false;
  VANTREL_TRY_VOID(filter_->load_dns_steering(rules_));
  raised_ = true;
  if (!was)
    VLOG_INFO(kTarget, "DNS steered to the proxy in nftables table inet vantrel_dns");
  else
    VLOG_WARN(kTarget, "the DNS steering table had gone from the kernel; put back");
  return !was;
}

vantrel_runtime::Result<bool> DnsSteering::lower() {
  std::lock_guard lock(mu_);
  if (!raised_) {
    // Nothing of this process's, and nothing left in the kernel: no tool run beyond the look.
    auto state = VANTREL_TRY(filter_->inspect_dns_steering());
    if (!ours(state)) return false;
  }
  VANTREL_TRY_VOID(filter_->remove_dns_steering());
  raised_ = false;
  VLOG_INFO(kTarget, "DNS steering lowered (nftables table inet vantrel_dns removed)");
  return true;
}

void DnsSteering::drop_leftover() {
  std::lock_guard lock(mu_);
  auto state = filter_->inspect_dns_steering();
  if (!state || !ours(*state)) return;
  if (auto removed = filter_->remove_dns_steering(); !removed) {
    VLOG_WARN(kTarget, "could not remove the DNS steering an earlier run left behind",
              {"error", removed.error().message});
    return;
  }
  VLOG_WARN(kTarget,
            "removed the DNS steering an earlier run left behind: its policy went with that run, and the "
            "daemon states it again");
}

bool DnsSteering::is_raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

}  // namespace vantrel_privileged::dns_steering
