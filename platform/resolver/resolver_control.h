// The resolver settings as the daemon sees them: the "network services" whose resolvers it can point at
// the local proxy, what each of them uses, pointing one at the proxy and handing one back.
//
// On Linux a service is a systemd-resolved link (its per-link DNS servers, through `resolvectl`), or,
// where systemd-resolved does not run, the one file /etc/resolv.conf, which is replaced atomically
// after a byte-for-byte copy of it has been kept at kResolvConfBackup for the root helper's release.
//
// Every call blocks on the tools it runs (each with a time limit, arguments as a vector, never a
// shell). An implementation keeps no state between calls that a caller must know of; callers
// serialise their changes themselves. Errors are texts a user can act on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::resolver {

// The one address the takeover points every service at: where the root helper's proxy listens.
inline constexpr const char* kLoopbackResolver = "127.0.0.1";

class ResolverControl {
 public:
  virtual ~ResolverControl() = default;

  // Whether this process may change the resolver settings at all, asked before anything is changed.
  // An error names the right that is missing ("... is root's", a polkit action).
  virtual vantrel_runtime::Result<void> check_right() = 0;

  // The services, in the system's order; loopback interfaces are not services.
  virtual vantrel_runtime::Result<std::vector<std::string>> list_services() = 0;

  // The resolver addresses `service` uses, in order; empty when it has none of its own.
  virtual vantrel_runtime::Result<std::vector<std::string>> get_servers(const std::string& service) = 0;

  // Points `service` at kLoopbackResolver alone.
  virtual vantrel_runtime::Result<void> point_at_loopback(const std::string& service) = 0;

  // Hands `service` back: `servers` in order, or none of its own when `servers` is empty.
  virtual vantrel_runtime::Result<void> restore_servers(const std::string& service,
                                                        const std::vector<std::string>& servers) = 0;
};

// What the machine has: systemd-resolved when it runs and `resolvectl` is there, else resolv.conf.
std::unique_ptr<ResolverControl> make_resolver_control();

// systemd-resolved through `resolvectl` (a path, or a name looked up in PATH). `pkcheck` answers
// check_right when it is there; without it the first change tells.
std::unique_ptr<ResolverControl> make_resolved_control(std::string resolvectl = "resolvectl",
                                                       std::string pkcheck = "pkcheck");

// The resolv.conf file at `path`, its byte-for-byte copy kept at `backup` while it is taken over.
std::unique_ptr<ResolverControl> make_resolv_conf_control(std::string path, std::string backup);

// The lines of a resolv.conf that are not about servers (search, domain, options, sortlist), each
// trimmed and ended by a newline: what stays when the file is taken over.
std::string kept_settings(const std::string& text);

// True when systemd-resolved runs here and `resolvectl` is installed (kResolvectlPath).
bool resolved_runs();

}  // namespace vantrel_platform::resolver
