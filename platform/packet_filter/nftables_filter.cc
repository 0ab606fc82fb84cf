#include "platform/packet_filter/packet_filter.h"
#include "platform/tool.h"
#include "shared/runtime/try.h"

namespace vantrel_platform::packet_filter {
namespace {

constexpr std::string_view kSet4 = "always_reachable_v4";
constexpr std::string_view kSet6 = "always_reachable_v6";

std::string table_ref() {
  return std::string(kNftFamily) + " " + std::string(kNftTable);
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
    auto out = VANTREL_TRY(run_tool(nft_, {"list", "table", std::string(kNftFamily), std::string(kNftTable)}));
    if (!out.success) {
      // "No such file or directory" is nft's word for a table that is not there.
      if (out.err.find("No such file or directory") != std::string::npos) return KernelState{};
      return vantrel_runtime::fail(
          failure_text({"list", "table", std::string(kNftFamily), std::string(kNftTable)}, out));
    }
    return KernelState{true, nftables_label_in(out.out)};
  }

  vantrel_runtime::Result<void> load(const Ruleset& ruleset) override {
    return script(nftables_load_script(ruleset));
  }

  vantrel_runtime::Result<void> replace_allowed(const std::vector<asio::ip::address>& addresses) override {
    return script(nftables_replace_allowed_script(addresses));
  }

  vantrel_runtime::Result<void> remove() override {
    // Declaring the table first makes the delete succeed when it is already gone.
    return script("table " + table_ref() + "\ndelete table " + table_ref() + "\n");
  }

  vantrel_runtime::Result<void> kill_states() override {
    // Output filtering here does not accept established traffic, so connections opened before the
    // block are cut at their next packet; nothing further to kill.
    return {};
  }

  vantrel_runtime::Result<std::optional<CoverageNote>> coverage_note() override {
    // The table hooks output itself: no system ruleset has to reach it.
    return std::optional<CoverageNote>{};
  }

 private:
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
  s += "  chain block_out {\n";
  s += "    type filter hook output priority filter; policy accept;\n";
  s += "    oifname \"lo\" accept\n";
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
  s += "}\n";
  return s;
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
  const std::string marker = "comment \"" + std::string(kRuleLabelPrefix);
  size_t at = listing.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + std::string("comment \"").size();
  size_t end = listing.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return listing.substr(start, end - start);
}

std::unique_ptr<PacketFilter> make_nftables_filter(std::string nft_path) {
  // A service manager's PATH may leave out the sbin folders: prefer the packaged location.
  if (nft_path == "nft" && tool_exists("/usr/sbin/nft")) nft_path = "/usr/sbin/nft";
  return std::make_unique<NftablesFilter>(std::move(nft_path));
}

}  // namespace vantrel_platform::packet_filter
