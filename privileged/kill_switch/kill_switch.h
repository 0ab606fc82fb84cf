// The internet kill switch: while raised, only loopback, DNS to the local proxy, the proxy's own
// upstream queries, DHCP, IPv6 neighbour discovery and HTTPS to learned always-reachable addresses
// leave the machine. The sequencing lives here, backend-neutral; the packet filter layer writes the
// rules (nftables on Linux). Known elsewhere as the internet controller.
//
// Every operation but adoption holds one mutex for its whole run, tool runs included, so raises,
// lowers, learning and expiry never interleave. Callers are blocking tasks, never the DNS query path.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/packet_filter/packet_filter.h"
#include "shared/runtime/error.h"

namespace vantrel_privileged::kill_switch {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using vantrel_platform::packet_filter::PacketFilter;

inline constexpr std::uint32_t kMinLearnedTtl = 300;
inline constexpr std::uint32_t kMaxLearnedTtl = 86400;

struct Raised {
  std::optional<std::string> note;  // a warning about the system's filter configuration
  bool newly_raised = false;        // the switch was not up before the call
};

enum class Adoption { None, Adopted, Undetermined };

// Learned always-reachable addresses with their expiry; IPv4 before IPv6, each by value.
class LearnedAddrs {
 public:
  // Adds or extends; true when an address was new.
  bool learn(const std::vector<asio::ip::address>& addrs, std::uint32_t ttl,
             std::chrono::steady_clock::time_point now);
  // Removes those whose expiry is at or before `now`; true when any was removed.
  bool expire(std::chrono::steady_clock::time_point now);
  std::vector<asio::ip::address> addresses() const;
  std::optional<std::chrono::steady_clock::time_point> expiry_of(const asio::ip::address& a) const;
  void clear() { addrs_.clear(); }
  bool empty() const { return addrs_.empty(); }

 private:
  struct Order {
    bool operator()(const asio::ip::address& a, const asio::ip::address& b) const;
  };
  std::map<asio::ip::address, std::chrono::steady_clock::time_point, Order> addrs_;
};

class KillSwitch {
 public:
  KillSwitch(
      std::shared_ptr<PacketFilter> filter, asio::ip::udp::endpoint dns_proxy,
      asio::ip::udp::endpoint upstream, Clock clock = [] { return std::chrono::steady_clock::now(); });
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  vantrel_runtime::Result<Raised> raise();
  // True when a switch was lowered.
  vantrel_runtime::Result<bool> lower();
  // Called once at start: takes over a switch an earlier run left in the kernel.
  Adoption adopt_kernel_state();
  // Remembers addresses (only while raised) and rewrites the allowed set when one is new.
  vantrel_runtime::Result<void> allow_resolved_addrs(const std::vector<asio::ip::address>& addrs,
                                                     std::uint32_t ttl);
  // Drops expired addresses and rewrites the set when any went.
  vantrel_runtime::Result<void> expire();

  bool is_raised() const;
  std::vector<asio::ip::address> learned() const;
  const vantrel_platform::packet_filter::Ruleset& ruleset() const { return ruleset_; }

 private:
  std::shared_ptr<PacketFilter> filter_;
  vantrel_platform::packet_filter::Ruleset ruleset_;
  Clock clock_;
  mutable std::mutex mu_;
  LearnedAddrs learned_;
  bool raised_ = false;
};

}  // namespace vantrel_privileged::kill_switch
