#include "privileged/server/enforcement.h"

#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::enforcement {
namespace ic = vantrel_privileged::kill_switch;

namespace {
constexpr std::string_view kTarget = "vantrel_privileged::enforcement";
}

Enforcement::Enforcement(std::shared_ptr<KillSwitch> kill_switch,
                         std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver,
                         std::shared_ptr<DnsSteering> steering)
    : kill_switch_(std::move(kill_switch)),
      resolver_(std::move(resolver)),
      steering_(std::move(steering)),
      gate_([ks = kill_switch_](const vantrel_privileged::dns_proxy::AddressList& addrs, std::uint32_t ttl) {
        if (auto r = ks->allow_resolved_addrs(addrs, ttl); !r)
          VLOG_WARN(kTarget, "could not accept a resolved always-reachable address",
                    {"error", r.error().message});
      }) {}

vantrel_runtime::Result<Raised> Enforcement::block_internet() {
  vantrel_types::logging::Span span(kTarget, "killswitch.raise");
  auto raised = kill_switch_->raise();
  if (!raised) {
    span.record({"otel.status_code", "ERROR"});
    span.record({"error.type", "nftables"});
    return raised;
  }
  gate_.set_internet_blocked(true);
  return raised;
}

vantrel_runtime::Result<bool> Enforcement::lower(std::string_view flush_context, bool log_failure) {
  vantrel_types::logging::Span span(kTarget, "killswitch.lower");
  gate_.set_internet_blocked(false);
  auto lowered = kill_switch_->lower();
  if (!lowered) {
    span.record({"otel.status_code", "ERROR"});
    span.record({"error.type", "nftables"});
    if (log_failure)
      VLOG_ERROR(kTarget, "restore_all: the nftables kill switch could not be lowered",
                 {"error", lowered.error().message});
    return lowered;
  }
  if (*lowered) flush_system_resolver_cache(flush_context);
  return lowered;
}

vantrel_runtime::Result<bool> Enforcement::unblock_internet() {
  return lower("lowering the kill switch", /*log_failure=*/false);
}

vantrel_runtime::Result<void> Enforcement::restore_all() {
  // The steering first: with the policy gone it would only send DNS to a proxy with nothing to do.
  auto unsteered = steer_dns(false);
  VANTREL_TRY_VOID(lower("restoring", /*log_failure=*/true));
  return unsteered;
}

void Enforcement::adopt_kernel_block_state() {
  if (steering_) steering_->drop_leftover();
  switch (kill_switch_->adopt_kernel_state()) {
    case ic::Adoption::Adopted:
      VLOG_WARN(
          kTarget,
          "privileged helper: the nftables kill switch is already up — adopting it, and re-learning the "
          "always-reachable exemption from scratch");
      gate_.set_internet_blocked(true);
      break;
    case ic::Adoption::Undetermined:
      VLOG_WARN(kTarget,
                "privileged helper: could not read the kill switch's nftables table at startup, so whether a "
                "kill switch is "
                "already up is unknown. Left un-adopted, which is the direction that cannot wedge DNS.");
      break;
    case ic::Adoption::None:
      break;
  }
}

vantrel_runtime::Result<void> Enforcement::steer_dns(bool policy_active) {
  if (!steering_) return {};
  auto changed = policy_active ? steering_->raise() : steering_->lower();
  if (!changed) {
    VLOG_ERROR(
        kTarget,
        policy_active ? "DNS could not be steered to the proxy" : "the DNS steering could not be lowered",
        {"error", changed.error().message});
    return std::unexpected(changed.error());
  }
  return {};
}

void Enforcement::expire_learned() {
  if (auto r = kill_switch_->expire(); !r)
    VLOG_WARN(kTarget, "could not expire learned always-reachable addresses", {"error", r.error().message});
}

void Enforcement::flush_system_resolver_cache(std::string_view context) {
  if (auto r = resolver_->flush_cache(); !r)
    VLOG_WARN(kTarget, "could not flush the system resolver cache", {"context", context},
              {"error", r.error().message});
}

}  // namespace vantrel_privileged::enforcement
