#include "platform/packet_filter/packet_filter.h"
#include "platform/tool.h"
#include "shared/runtime/try.h"

namespace vantrel_platform::packet_filter {
namespace {

constexpr std::string_view kSet4 = "always_reachable_v4";
constexpr std::string_view kSet6 = "always_reachable_v6";

std::string table_ref(std::string_view table = kNftTable) {
  return std::string(kNftFamily) + " " + std::string(table);
}

std::string nfproto_word(const asio::ip::address& a) {
  return a.is_v4() ? "ipv4" : "ipv6";
}

// A destination that packets arriving from another host can be steered to. Linux discards a
// packet from outside whose destination became a loopback address (a martian), so a loopback
// proxy cannot take forwarded queries; those are refused instead.
bool takes_forwarded(const asio::ip::address& a) {
  return !a.is_loopback() && !a.is_unspecified();
}

std::optional<std::string> label_with_prefix(const std::string& listing, std::string_view prefix) {
  const std::string marker = "comment \"" + std::string(prefix);
  size_t at = listing.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + std::string("comment \"").size();
  size_t end = listing.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return listing.substr(start, end - start);
}

std::string family_word(const asio::ip::address& a) {
  return a.is_v4() ? "ip" : "ip6";
}

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  std::string ip = e.address().to_string();
  if (e.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(e.port());
}

class NftablesFilter final : public PacketFilter {
 public:
  explicit NftablesFilter(std::string nft) : nft_(std::move(nft)) {}

  vantrel_runtime::Result<KernelState> inspect() override {
    auto listing = VANTREL_TRY(list_table(kNftTable));
    if (!listing) return KernelState{};
    return KernelState{true, nftables_label_in(*listing)};
  }

  vantrel_runtime::Result<void> load(const Ruleset& ruleset) override {
    return script(nftables_load_script(ruleset));
  }

  vantrel_runtime::Result<void> replace_allowed(const std::vector<asio::ip::address>& addresses) override {
    return script(nftables_replace_allowed_script(addresses));
  }

  vantrel_runtime::Result<void> remove() override { return remove_table(kNftTable); }

  vantrel_runtime::Result<void> kill_states() override {
    // Output filtering here does not accept established traffic, so connections opened before the
    // block are cut at their next packet; nothing further to kill.
    return {};
  }

  vantrel_runtime::Result<std::optional<CoverageNote>> coverage_note() override {
    // The table hooks output itself: no system ruleset has to reach it.
    return std::optional<CoverageNote>{};
  }

  vantrel_runtime::Result<KernelState> inspect_dns_steering() override {
    auto listing = VANTREL_TRY(list_table(kNftSteeringTable));
    if (!listing) return KernelState{};
    return KernelState{true, nftables_steering_label_in(*listing)};
  }

  vantrel_runtime::Result<void> load_dns_steering(const DnsSteeringRules& rules) override {
    return script(nftables_steering_script(rules));
  }

  vantrel_runtime::Result<void> remove_dns_steering() override { return remove_table(kNftSteeringTable); }

 private:
  // The listing of one of our tables; none when it is not there.
  vantrel_runtime::Result<std::optional<std::string>> list_table(std::string_view table) {
    std::vector<std::string> args{"list", "table", std::string(kNftFamily), std::string(table)};
    auto out = VANTREL_TRY(run_tool(nft_, args));
    if (!out.success) {
      // "No such file or directory" is nft's word for a table that is not there.
      if (out.err.find("No such file or directory") != std::string::npos) return std::optional<std::string>{};
      return vantrel_runtime::fail(failure_text(args, out));
    }
    return std::optional<std::string>{out.out};
  }

  vantrel_runtime::Result<void> remove_table(std::string_view table) {
    // Declaring the table first makes the delete succeed when it is already gone.
    return script("table " + table_ref(table) + "\ndelete table " + table_ref(table) + "\n");
  }

  vantrel_runtime::Result<void> script(const std::string& text) {
    std::vector<std::string> args{"-f", "-"};
    auto out = VANTREL_TRY(run_tool(nft_, args, text));
    if (!out.success) return vantrel_runtime::fail(failure_text(args, out));
    return {};
  }

  std::string failure_text(const std::vector<std::string>& args, const ToolOutput& out) {
    std::string detail = lossy(out.out + out.err);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return command_line(nft_, args) + " failed: " + detail;
  }

  std::string nft_;
};

}  // namespace

std::string nftables_load_script(const Ruleset& r) {
  const auto& proxy = r.dns_proxy;
  const auto& up = r.upstream;
  std::string pf = family_word(proxy.address());
  std::string uf = family_word(up.address());
  std::string up_ip = up.address().to_string();
  std::string up_port = std::to_string(up.port());
  std::string proxy_ip = proxy.address().to_string();
  std::string proxy_port = std::to_string(proxy.port());
  std::string label = "comment \"" + r.label + "\"";
  std::string s;
  s += "table " + table_ref() + "\n";
  s += "delete table " + table_ref() + "\n";
  s += "table " + table_ref() + " {\n";
  s += "  set " + std::string(kSet4) + " { type ipv4_addr; }\n";
  s += "  set " + std::string(kSet6) + " { type ipv6_addr; }\n";
  // DNS goes to the proxy, except the proxy's own queries (root, to the upstream) which must not loop.
  s += "  chain dns_steer {\n";
  s += "    type nat hook output priority -100; policy accept;\n";
  s += "    meta skuid 0 " + uf + " daddr " + up_ip + " meta l4proto { udp, tcp } th dport " + up_port +
       " return\n";
  s += "    " + pf + " daddr " + proxy_ip + " meta l4proto { udp, tcp } th dport " + proxy_port + " return\n";
  s += "    meta nfproto " + std::string(proxy.address().is_v4() ? "ipv4" : "ipv6") +
       " meta l4proto { udp, tcp } th dport 53 dnat " + pf + " to " + endpoint_text(proxy) + "\n";
  s += "  }\n";
  // Forwarded DNS (a VM or container network behind this machine) goes to the proxy as well, where
  // the proxy can take it; otherwise the forward chain below refuses it with everything else.
  if (takes_forwarded(proxy.address())) {
    s += "  chain dns_steer_in {\n";
    s += "    type nat hook prerouting priority -100; policy accept;\n";
    s += "    iifname != \"lo\" fib daddr type != local meta nfproto " + nfproto_word(proxy.address()) +
         " meta l4proto { udp, tcp } th dport 53 dnat " + pf + " to " + endpoint_text(proxy) + "\n";
    s += "  }\n";
  }
  s += "  chain block_out {\n";
  s += "    type filter hook output priority filter; policy accept;\n";
  s += "    oifname \"lo\" accept\n";
  // The refusals the forward chain sends back (TCP resets, ICMP errors) leave through this hook as
  // the related replies of the refused connection.
  s += "    ct direction reply ct state related accept\n";
  // A query steered to the proxy still carries the device it was first routed to: accept it by its
  // (loopback) destination.
  s += "    ip daddr 127.0.0.0/8 accept\n";
  s += "    ip6 daddr ::1 accept\n";
  s += "    " + pf + " daddr " + proxy_ip + " meta l4proto { udp, tcp } th dport " + proxy_port + " accept\n";
  s += "    meta skuid 0 " + uf + " daddr " + up_ip + " meta l4proto { udp, tcp } th dport " + up_port +
       " accept\n";
  s += "    meta skuid 0 udp sport 68 udp dport 67 accept\n";
  s += "    meta skuid 0 meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  s += "    ip daddr @" + std::string(kSet4) + " tcp dport 443 accept\n";
  s += "    ip6 daddr @" + std::string(kSet6) + " tcp dport 443 accept\n";
  s += "    meta l4proto tcp reject with tcp reset " + label + "\n";
  s += "    reject " + label + "\n";
  s += "  }\n";
  // Forwarded packets get the decisions of the output chain that can apply to them: nothing
  // forwarded belongs to a local user, so the root exemptions never match and are left out. A
  // forwarded connection runs both ways through this hook, so the replies of an allowed one pass.
  s += "  chain block_fwd {\n";
  s += "    type filter hook forward priority filter; policy accept;\n";
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  s += "    ip daddr @" + std::string(kSet4) + " tcp dport 443 accept\n";
  s += "    ip6 daddr @" + std::string(kSet6) + " tcp dport 443 accept\n";
  s += "    ct direction reply ip saddr @" + std::string(kSet4) + " tcp sport 443 accept\n";
  s += "    ct direction reply ip6 saddr @" + std::string(kSet6) + " tcp sport 443 accept\n";
  s += "    meta l4proto tcp reject with tcp reset " + label + "\n";
  s += "    reject " + label + "\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

std::string nftables_steering_script(const DnsSteeringRules& r) {
  const std::string table = table_ref(kNftSteeringTable);
  const std::string label = "comment \"" + r.label + "\"";
  const std::optional<asio::ip::udp::endpoint> proxies[] = {r.proxy_v4, r.proxy_v6};
  std::string s;
  s += "table " + table + "\n";
  s += "delete table " + table + "\n";
  s += "table " + table + " {\n";
  // Every user's query to port 53, whatever the address (IPv4 or IPv6, UDP or TCP), is answered by
  // the proxy. Root is left alone: the proxy's own upstream queries and its priming run as root,
  // and steering them would loop.
  s += "  chain steer_out {\n";
  s += "    type nat hook output priority -100; policy accept;\n";
  s += "    meta skuid 0 return\n";
  for (const auto& p : proxies) {
    if (!p) continue;
    std::string fam = family_word(p->address());
    s += "    " + fam + " daddr " + p->address().to_string() + " meta l4proto { udp, tcp } th dport " +
         std::to_string(p->port()) + " return\n";
    s += "    meta nfproto " + nfproto_word(p->address()) + " meta l4proto { udp, tcp } th dport 53 dnat " +
         fam + " to " + endpoint_text(*p) + "\n";
  }
  s += "  }\n";
  bool any_forwarded = false;
  for (const auto& p : proxies) any_forwarded |= p && takes_forwarded(p->address());
  if (any_forwarded) {
    s += "  chain steer_in {\n";
    s += "    type nat hook prerouting priority -100; policy accept;\n";
    for (const auto& p : proxies) {
      if (!p || !takes_forwarded(p->address())) continue;
      s += "    iifname != \"lo\" fib daddr type != local meta nfproto " + nfproto_word(p->address()) +
           " meta l4proto { udp, tcp } th dport 53 dnat " + family_word(p->address()) + " to " +
           endpoint_text(*p) + "\n";
    }
    s += "  }\n";
  }
  // What cannot be steered is refused at once: a family without a proxy address, and DNS over TLS
  // or QUIC (port 853), whose answers the proxy could not read.
  s += "  chain guard_out {\n";
  s += "    type filter hook output priority filter; policy accept;\n";
  s += "    meta skuid 0 accept\n";
  s += "    ct direction reply ct state related accept\n";  // refusals sent back to forwarded peers
  if (!r.proxy_v4) {
    s += "    meta nfproto ipv4 meta l4proto tcp th dport 53 reject with tcp reset\n";
    s += "    meta nfproto ipv4 meta l4proto udp th dport 53 reject\n";
  }
  if (!r.proxy_v6) {
    s += "    meta nfproto ipv6 meta l4proto tcp th dport 53 reject with tcp reset\n";
    s += "    meta nfproto ipv6 meta l4proto udp th dport 53 reject\n";
  }
  s += "    meta l4proto tcp th dport 853 reject with tcp reset " + label + "\n";
  s += "    meta l4proto udp th dport 853 reject " + label + "\n";
  s += "  }\n";
  // Forwarded DNS that was not steered in prerouting would reach a resolver of its own choosing.
  s += "  chain guard_fwd {\n";
  s += "    type filter hook forward priority filter; policy accept;\n";
  s += "    meta l4proto tcp th dport { 53, 853 } reject with tcp reset " + label + "\n";
  s += "    meta l4proto udp th dport { 53, 853 } reject " + label + "\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

std::optional<std::string> nftables_steering_label_in(const std::string& listing) {
  return label_with_prefix(listing, kSteeringLabelPrefix);
}

DnsSteeringRules steering_rules_for(const asio::ip::udp::endpoint& bind) {
  DnsSteeringRules r;
  const auto& a = bind.address();
  if (a.is_v4()) {
    r.proxy_v4 = bind;
    r.proxy_v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), bind.port());
  } else {
    r.proxy_v6 = bind;
  }
  return r;
}

std::string nftables_replace_allowed_script(const std::vector<asio::ip::address>& addresses) {
  std::string v4, v6;
  for (const auto& a : addresses) {
    std::string& list = a.is_v4() ? v4 : v6;
    if (!list.empty()) list += ", ";
    list += a.to_string();
  }
  std::string s;
  s += "flush set " + table_ref() + " " + std::string(kSet4) + "\n";
  s += "flush set " + table_ref() + " " + std::string(kSet6) + "\n";
  if (!v4.empty()) s += "add element " + table_ref() + " " + std::string(kSet4) + " { " + v4 + " }\n";
  if (!v6.empty()) s += "add element " + table_ref() + " " + std::string(kSet6) + " { " + v6 + " }\n";
  return s;
}

std::optional<std::string> nftables_label_in(const std::string& listing) {
  return label_with_prefix(listing, kRuleLabelPrefix);
}

std::unique_ptr<PacketFilter> make_nftables_filter(std::string nft_path) {
  // A service manager's PATH may leave out the sbin folders: prefer the packaged location.
  if (nft_path == "nft" && tool_exists("/usr/sbin/nft")) nft_path = "/usr/sbin/nft";
  return std::make_unique<NftablesFilter>(std::move(nft_path));
}

}  // namespace vantrel_platform::packet_filter
