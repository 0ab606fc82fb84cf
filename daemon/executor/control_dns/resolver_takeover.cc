#include "daemon/executor/control_dns/resolver_takeover.h"

#include <algorithm>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::control_dns {
namespace {

using vantrel_platform::resolver::kLoopbackResolver;

// The targets of a re-application: the backed-up services, else every service the system lists now.
vantrel_runtime::Result<std::vector<std::string>> targets_of(ResolverControl& resolver,
                                                             const ControlDnsState& state) {
  if (state.backup.services.empty()) return resolver.list_services();
  std::vector<std::string> names;
  for (const auto& [name, servers] : state.backup.services) names.push_back(name);
  return names;
}

std::vector<std::string> without_loopback(std::vector<std::string> servers) {
  std::erase(servers, std::string(kLoopbackResolver));
  return servers;
}

// What to keep for a service that reads `current`: its own servers, never the proxy's address. A
// service that already points at the proxy alone (a takeover nobody handed back) keeps what an earlier
// takeover saved for it, or nothing of its own.
std::vector<std::string> servers_to_save(const std::string& service, const std::vector<std::string>& current,
                                         const DnsBackup& previous) {
  auto own = without_loopback(current);
  if (!own.empty() || current.empty()) return own;
  if (auto it = previous.services.find(service); it != previous.services.end())
    return without_loopback(it->second);
  return {};
}

}  // namespace

bool is_loopback_only(const std::vector<std::string>& servers) {
  return servers.size() == 1 && servers[0] == kLoopbackResolver;
}

std::expected<ControlDnsState, EnableFailure> enable_control_dns(ResolverControl& resolver,
                                                                 const DnsBackup& previous) {
  if (auto right = resolver.check_right(); !right)
    return std::unexpected(EnableFailure{right.error().message, {}});
  auto services = resolver.list_services();
  if (!services) return std::unexpected(EnableFailure{services.error().message, {}});
  if (services->empty()) return std::unexpected(EnableFailure{"no network services found", {}});

  DnsBackup backup;
  std::vector<std::string> changed;
  std::optional<std::string> error;
  for (const auto& service : *services) {
    auto current = resolver.get_servers(service);
    if (!current) {
      error = current.error().message;
      break;
    }
    backup.services[service] = servers_to_save(service, *current, previous);
    if (auto pointed = resolver.point_at_loopback(service); !pointed) {
      error = pointed.error().message;
      break;
    }
    changed.push_back(service);
    VLOG_INFO(kTarget, "DNS: set " + service + " resolver to " + kLoopbackResolver);
  }
  if (!error) return ControlDnsState{true, std::move(backup)};

  // Put back what this attempt changed, newest first; what cannot be put back is kept for later.
  EnableFailure failure{*error, {}};
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    const auto& saved = backup.services[*it];
    if (auto restored = resolver.restore_servers(*it, saved); !restored) {
      VLOG_WARN(kTarget, "DNS: could not put " + *it + " back after a failed takeover",
                {"error", restored.error().message});
      failure.still_taken_over.services[*it] = saved;
    }
  }
  return std::unexpected(std::move(failure));
}

vantrel_runtime::Result<ControlDnsState> disable_control_dns(ResolverControl& resolver,
                                                             const ControlDnsState& stored) {
  if (auto r = restore_dns(resolver, stored.backup); !r) return std::unexpected(r.error());
  return ControlDnsState{false, stored.backup};
}

vantrel_runtime::Result<void> restore_dns(ResolverControl& resolver, const DnsBackup& backup) {
  for (const auto& [service, servers] : backup.services) {
    if (auto r = resolver.restore_servers(service, without_loopback(servers)); !r) return r;
    VLOG_INFO(kTarget, "DNS: restored resolver for " + service);
  }
  return {};
}

vantrel_runtime::Result<void> ensure_local_dns_applied(ResolverControl& resolver,
                                                       const ControlDnsState& state) {
  if (!state.enabled) return {};
  auto targets = targets_of(resolver, state);
  if (!targets) return std::unexpected(targets.error());
  vantrel_runtime::Result<void> first = {};
  for (const auto& target : *targets)
    if (auto r = resolver.point_at_loopback(target); !r && first) first = std::move(r);
  return first;
}

Reassertion reassert_local_dns(ResolverControl& resolver, const ControlDnsState& state) {
  Reassertion out;
  if (!state.enabled) return out;
  auto targets = targets_of(resolver, state);
  if (!targets) {
    out.error = targets.error().message;
    return out;
  }
  for (const auto& target : *targets) {
    auto current = resolver.get_servers(target);
    if (!current) {
      if (!out.error) out.error = current.error().message;
      continue;
    }
    if (is_loopback_only(*current)) continue;
    if (auto r = resolver.point_at_loopback(target); !r) {
      if (!out.error) out.error = r.error().message;
      continue;
    }
    out.repointed.push_back(target);
  }
  return out;
}

}  // namespace vantrel_daemon_executor::control_dns
