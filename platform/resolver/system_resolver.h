// The system resolver as the root helper sees it: flushing its cache, and handing back the
// resolver settings that still point at the local proxy when the proxy goes away. Pointing the
// system at the proxy (and keeping the user's servers) is the daemon's side.
//
// On Linux: systemd-resolved through `resolvectl` where it runs, else /etc/resolv.conf (no cache to
// flush unless nscd runs; release puts back the copy the daemon kept beside it when it took the
// file over).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/resolver/resolv_conf_file.h"
#include "shared/runtime/error.h"

namespace vantrel_platform::resolver {

// Where Debian installs the tools the root helper runs. They are run from these paths, never looked
// up in a PATH the helper was started with.
inline constexpr const char* kResolvectlPath = "/usr/bin/resolvectl";
inline constexpr const char* kNscdPath = "/usr/sbin/nscd";

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // Drops cached answers. Thread-safe; blocks on the tools it runs (each with a time limit).
  virtual vantrel_runtime::Result<void> flush_cache() = 0;
  // Releases every resolver setting whose only server is 127.0.0.1; gives what was released (link
  // names, or the file path). Failing on one setting is logged and skipped.
  virtual vantrel_runtime::Result<std::vector<std::string>> release_loopback() = 0;
};

std::unique_ptr<SystemResolver> make_system_resolver();
std::unique_ptr<SystemResolver> make_resolved_resolver(std::string resolvectl = kResolvectlPath);
// `nscd`: the caching daemon's program; its cache of host names is dropped when it is installed, and
// a drop it refuses fails the flush.
std::unique_ptr<SystemResolver> make_resolv_conf_resolver(std::string path = kResolvConf,
                                                          std::string backup = kResolvConfBackup,
                                                          std::string nscd = kNscdPath);

struct LinkServers {
  std::string link;
  std::vector<std::string> servers;
};
// Parses `resolvectl dns` output ("Link 2 (eth0): 127.0.0.1 ..."); the global line is left out.
std::vector<LinkServers> parse_resolvectl_dns(const std::string& output);

}  // namespace vantrel_platform::resolver
