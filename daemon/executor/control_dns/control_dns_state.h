// What control DNS keeps across restarts: whether the system resolvers point at the local proxy, and
// what each network service had before the takeover (the preference stores keep it on disk).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vantrel_daemon_executor::control_dns {

// The resolvers saved before the DNS takeover: network service to its resolver addresses, in order.
struct DnsBackup {
  std::map<std::string, std::vector<std::string>> services;
  bool operator==(const DnsBackup&) const = default;
};
struct ControlDnsState {
  bool enabled = false;  // the system resolvers point at the local proxy
  DnsBackup backup;
  bool operator==(const ControlDnsState&) const = default;
};

}  // namespace vantrel_daemon_executor::control_dns
