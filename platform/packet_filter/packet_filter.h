// The packet filter under the kill switch: one table of our own, written whole and atomically.
// The kill switch's sequencing (raise, lower, adopt, learn, expire) lives above this layer; this
// layer only knows how to put the ruleset in the kernel, read back whether it is there, replace
// the set of always-reachable addresses and take the table away.
//
// Threads: implementations are not internally locked; the kill switch serialises every call.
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
};

// The Linux implementation: an nftables table "inet vantrel" driven through `nft -f -`, every run
// with a time limit.
std::unique_ptr<PacketFilter> make_nftables_filter(std::string nft_path = "nft");

// The nftables script that loads `ruleset` atomically (the table is declared, deleted and declared
// anew in one batch).
std::string nftables_load_script(const Ruleset& ruleset);
// The script that replaces the allowed-address sets.
std::string nftables_replace_allowed_script(const std::vector<asio::ip::address>& addresses);
// Parses `nft list table inet vantrel` output for the label.
std::optional<std::string> nftables_label_in(const std::string& listing);

inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "vantrel";

}  // namespace vantrel_platform::packet_filter
