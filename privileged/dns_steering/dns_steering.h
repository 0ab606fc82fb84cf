// DNS steering: while a DNS policy is active, every user's DNS query but root's goes to the local
// proxy whatever resolver address it names, and DNS over TLS is refused, so a program that ignores
// the system's resolver settings meets the policy all the same. Raised and lowered apart from the
// kill switch, in a table of its own.
//
// Every operation holds one mutex for its whole run, tool runs included. Callers are blocking
// tasks, never the DNS query path.
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>
#include <mutex>

#include "platform/packet_filter/packet_filter.h"
#include "shared/runtime/error.h"

namespace vantrel_privileged::dns_steering {

class DnsSteering {
 public:
  // Steers to the proxy bound at `dns_proxy` (a loopback proxy also on the other family's
  // loopback address at the same port).
  DnsSteering(std::shared_ptr<vantrel_platform::packet_filter::PacketFilter> filter,
              asio::ip::udp::endpoint dns_proxy);
  DnsSteering(const DnsSteering&) = delete;
  DnsSteering& operator=(const DnsSteering&) = delete;

  // Puts the steering in place, again when it went missing from the kernel (a firewall reload);
  // true when it was not up before the call.
  vantrel_runtime::Result<bool> raise();
  // Takes it away; true when a steering table was removed.
  vantrel_runtime::Result<bool> lower();
  // Called once at start: a steering table an earlier run left behind served a policy that died
  // with that run, so it goes (the daemon re-states its policy to the new helper).
  void drop_leftover();

  bool is_raised() const;
  const vantrel_platform::packet_filter::DnsSteeringRules& rules() const { return rules_; }

 private:
  std::shared_ptr<vantrel_platform::packet_filter::PacketFilter> filter_;
  vantrel_platform::packet_filter::DnsSteeringRules rules_;
  mutable std::mutex mu_;
  bool raised_ = false;
};

}  // namespace vantrel_privileged::dns_steering
