// The internet-blocked switch the kill switch and the DNS proxy share. While it is on, only
// always-reachable names resolve, and the addresses in their answers go to the address sink so the
// kill switch lets HTTPS reach them. Copies share one state.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dns_packet.h"

namespace vantrel_privileged::dns_proxy {

using AddressList = std::vector<asio::ip::address>;

// Takes addresses and their time-to-live in seconds. May block (it runs external tools); the proxy
// calls it off the query path.
using AddressSink = std::function<void(const AddressList&, std::uint32_t ttl)>;

struct LearnedAnswer {
  AddressList addresses;
  std::uint32_t ttl = 0;  // the largest TTL among the collected records
};

class AlwaysReachableGate {
 public:
  AlwaysReachableGate();
  explicit AlwaysReachableGate(AddressSink sink);

  bool is_internet_blocked() const;
  // Lowering clears the learned flag first.
  void set_internet_blocked(bool blocked);
  bool has_learned_an_address() const;
  bool has_sink() const;

  // Whether `decision_name` may resolve now: always while the internet is open, else only
  // always-reachable names.
  bool admits(std::string_view decision_name) const;

  // The A and AAAA addresses of the asked name and of its CNAME chain, when the internet is blocked
  // and a sink is set; none otherwise or when nothing was found.
  std::optional<LearnedAnswer> addresses_to_learn(vantrel_core::dns_packet::ByteView reply) const;

  // Hands the addresses to the sink and sets the learned flag. Blocks for as long as the sink does.
  void deliver(const LearnedAnswer& learned) const;

  // addresses_to_learn + deliver, on the calling thread.
  void observe_answer(vantrel_core::dns_packet::ByteView reply) const;

 private:
  struct State {
    std::atomic<bool> internet_blocked{false};
    std::atomic<bool> learned{false};
    AddressSink sink;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_privileged::dns_proxy
