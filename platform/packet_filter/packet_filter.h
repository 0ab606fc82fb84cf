// The packet filter under the kill switch and the DNS steering: a table of our own for each,
// written whole and atomically. The sequencing (raise, lower, adopt, learn, expire) lives above
// this layer; this layer only knows how to put a ruleset in the kernel, read back whether it is
// there, replace the set of always-reachable addresses and take a table away.
//
// Threads: the kill switch and the DNS steering each serialise their own calls, so an
// implementation may see one call of each at once (nft runs are independent transactions).
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::packet_filter {

// The label our rules carry; the prefix recognises a table of any version.
inline constexpr std::string_view kRuleLabel = "vantrel-kill-switch-v1";
inline constexpr std::string_view kRuleLabelPrefix = "vantrel-kill-switch-";

// What the ruleset must allow; everything else going out is refused at once.
struct Ruleset {
  asio::ip::udp::endpoint dns_proxy;  // DNS is steered here (UDP and TCP port 53)
  asio::ip::udp::endpoint upstream;   // root may reach it directly (the proxy's own queries)
  std::string label{kRuleLabel};
};

// The DNS steering table's label, and the prefix that recognises any version of it.
inline constexpr std::string_view kSteeringLabel = "vantrel-dns-steering-v1";
inline constexpr std::string_view kSteeringLabelPrefix = "vantrel-dns-steering-";

// Where the DNS queries of every user but root go while a DNS policy is active. A family without
// a proxy address has its queries refused rather than let through. DNS over TLS and over QUIC
// (port 853) is refused either way, and forwarded DNS that cannot be steered is refused too.
struct DnsSteeringRules {
  std::optional<asio::ip::udp::endpoint> proxy_v4;
  std::optional<asio::ip::udp::endpoint> proxy_v6;
  std::string label{kSteeringLabel};
};

// The steering rules for a proxy bound at `bind`: a proxy bound to an IPv4 address also answers
// IPv6 queries on [::1] at the same port; one bound to an IPv6 address serves IPv6 only, and IPv4
// queries are refused.
DnsSteeringRules steering_rules_for(const asio::ip::udp::endpoint& bind);

struct KernelState {
  bool present = false;              // our table is in the kernel
  std::optional<std::string> label;  // the label found on its rules, when any
};

// How far the system's configuration lets the rules take effect, with the text shown to the user.
struct CoverageNote {
  enum class Reach {
    Partial,  // the block holds, with a gap the text names
    None,     // the block does not hold at all
  };
  Reach reach = Reach::Partial;
  std::string text;
};

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;

  // Reads whether our table is in the kernel. An error when the filter cannot be read at all
  // (the caller treats that as "undetermined").
  virtual vantrel_runtime::Result<KernelState> inspect() = 0;

  // Puts the whole ruleset in place in one transaction, replacing an earlier table of ours; the
  // allowed-address sets start empty.
  virtual vantrel_runtime::Result<void> load(const Ruleset& ruleset) = 0;

  // Replaces the always-reachable addresses (HTTPS allowed to them) in one transaction.
  virtual vantrel_runtime::Result<void> replace_allowed(const std::vector<asio::ip::address>& addresses) = 0;

  // Removes our table; absent already counts as done.
  virtual vantrel_runtime::Result<void> remove() = 0;

  // Cuts connections that were open before the block, where the filter keeps such state.
  virtual vantrel_runtime::Result<void> kill_states() = 0;

  // A warning when the system's own configuration keeps the rules from taking effect fully (none
  // when they take effect in full).
  virtual vantrel_runtime::Result<std::optional<CoverageNote>> coverage_note() = 0;

  // DNS steering lives in a table of its own, raised and lowered apart from the kill switch's, so
  // either can be up without the other. Reads whether it is in the kernel (an error when the filter
  // cannot be read at all).
  virtual vantrel_runtime::Result<KernelState> inspect_dns_steering() = 0;

  // Puts the steering rules in place in one transaction, replacing an earlier steering table.
  virtual vantrel_runtime::Result<void> load_dns_steering(const DnsSteeringRules& rules) = 0;

  // Removes the steering table; absent already counts as done.
  virtual vantrel_runtime::Result<void> remove_dns_steering() = 0;
};

// The Linux implementation: the nftables tables "inet vantrel" (kill switch) and "inet vantrel_dns"
// (DNS steering) driven through `nft -f -`, every run with a time limit.
std::unique_ptr<PacketFilter> make_nftables_filter(std::string nft_path = "nft");

// The nftables script that loads `ruleset` atomically (the table is declared, deleted and declared
// anew in one batch).
std::string nftables_load_script(const Ruleset& ruleset);
// The script that replaces the allowed-address sets.
std::string nftables_replace_allowed_script(const std::vector<asio::ip::address>& addresses);
// Parses `nft list table inet vantrel` output for the label.
std::optional<std::string> nftables_label_in(const std::string& listing);
// The script that loads the DNS steering table atomically.
std::string nftables_steering_script(const DnsSteeringRules& rules);
// Parses `nft list table inet vantrel_dns` output for the steering label.
std::optional<std::string> nftables_steering_label_in(const std::string& listing);

inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "vantrel";
inline constexpr std::string_view kNftSteeringTable = "vantrel_dns";

}  // namespace vantrel_platform::packet_filter
