// Control DNS: taking the system resolvers over (every network service pointed at the local proxy on
// 127.0.0.1, after saving what each had), keeping them there, and handing them back. Known elsewhere
// as the DNS controller.
//
// Free functions over one `ResolverControl` (platform/resolver/): they keep no state, take no lock and
// block while the tools run. The daemon keeps the one ControlDnsState and runs one of these at a time
// on it.
//
// What the system has is never lost: 127.0.0.1 is the proxy's address and is never saved as a
// service's own resolver, and a takeover that fails part-way puts back the services it had changed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "daemon/executor/control_dns/control_dns_state.h"
#include "platform/resolver/resolver_control.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_executor::control_dns {

using vantrel_platform::resolver::ResolverControl;

inline constexpr std::string_view kTarget = "vantrel_daemon_executor::control_dns";

// A takeover that did not happen: why, and the services that could not be put back and still point
// at the proxy, each with what it had (to be kept, so that it can be handed back later).
struct EnableFailure {
  std::string message;
  DnsBackup still_taken_over;
};

// True for exactly one resolver, 127.0.0.1.
bool is_loopback_only(const std::vector<std::string>& servers);

// Takes every service over. First asks whether this process may change the resolvers at all (an error
// changes nothing). A service already on the proxy alone keeps the servers `previous` saved for it
// (none when it saved nothing). Gives the new state (enabled, the fresh backup) or the failure; "no
// network services found" when there are none.
std::expected<ControlDnsState, EnableFailure> enable_control_dns(ResolverControl& resolver,
                                                                 const DnsBackup& previous);

// Hands every service of the stored backup back; the state switched off with the same backup, or the
// first failure (later services untouched).
vantrel_runtime::Result<ControlDnsState> disable_control_dns(ResolverControl& resolver,
                                                             const ControlDnsState& stored);

// Gives every service of `backup` its saved servers (none of its own when it saved none). Stops at the
// first failure.
vantrel_runtime::Result<void> restore_dns(ResolverControl& resolver, const DnsBackup& backup);

// While `state` is enabled: points every target (the backup's services, or every service when the
// backup is empty) at the proxy without reading it first. A failing target does not stop the others;
// the first failure is given after all were tried.
vantrel_runtime::Result<void> ensure_local_dns_applied(ResolverControl& resolver,
                                                       const ControlDnsState& state);

// One re-assertion: the targets that did not point at the proxy alone and were pointed at it again,
// in target order, and the first failure (a failing target does not stop the others).
struct Reassertion {
  std::vector<std::string> repointed;
  std::optional<std::string> error;
};
Reassertion reassert_local_dns(ResolverControl& resolver, const ControlDnsState& state);

}  // namespace vantrel_daemon_executor::control_dns
