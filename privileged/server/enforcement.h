// The helper's enforcement state: the kill switch and the always-reachable gate of the DNS proxy,
// kept in step (the gate's flag is set after the switch is up and cleared before it is lowered),
// the learned addresses fed from the gate into the switch, and the resolver cache flushed after a
// lowering. Every operation blocks on tools: call it from the blocking pool.
#pragma once

#include <memory>
#include <string_view>

#include "platform/resolver/system_resolver.h"
#include "privileged/dns_proxy/always_reachable_gate.h"
#include "privileged/dns_steering/dns_steering.h"
#include "privileged/kill_switch/kill_switch.h"

namespace vantrel_privileged::enforcement {

using vantrel_privileged::dns_proxy::AlwaysReachableGate;
using vantrel_privileged::dns_steering::DnsSteering;
using vantrel_privileged::kill_switch::KillSwitch;
using vantrel_privileged::kill_switch::Raised;

class Enforcement {
 public:
  // `steering` may be empty: DNS is then left to the resolver settings.
  Enforcement(std::shared_ptr<KillSwitch> kill_switch,
              std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver,
              std::shared_ptr<DnsSteering> steering = nullptr);
  Enforcement(const Enforcement&) = delete;
  Enforcement& operator=(const Enforcement&) = delete;

  const AlwaysReachableGate& gate() const { return gate_; }
  KillSwitch& kill_switch() { return *kill_switch_; }

  vantrel_runtime::Result<Raised> block_internet();
  // True when a switch was lowered.
  vantrel_runtime::Result<bool> unblock_internet();
  // As unblock_internet, logging a failure; the error is passed on so RestoreAll can report it.
  // Lowers the DNS steering too.
  vantrel_runtime::Result<void> restore_all();
  // Adopts a kill switch left up, and drops DNS steering left behind (its policy is gone).
  void adopt_kernel_block_state();
  // Raises the DNS steering while a DNS policy is active, lowers it otherwise.
  vantrel_runtime::Result<void> steer_dns(bool policy_active);
  // One sweep of expired learned addresses (the expiry task calls it every 15 s).
  void expire_learned();
  void flush_system_resolver_cache(std::string_view context);

 private:
  // The one lowering both callers share: clear the gate's flag, lower the switch (in the span
  // "killswitch.lower"), flush the resolver cache when a switch was lowered. `log_failure` adds
  // restore_all's error line inside the span.
  vantrel_runtime::Result<bool> lower(std::string_view flush_context, bool log_failure);

  std::shared_ptr<KillSwitch> kill_switch_;
  std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver_;
  std::shared_ptr<DnsSteering> steering_;
  AlwaysReachableGate gate_;
};

}  // namespace vantrel_privileged::enforcement
