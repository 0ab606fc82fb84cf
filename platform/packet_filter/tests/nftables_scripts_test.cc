// The nftables scripts of the kill switch and the DNS steering: what they steer and refuse, and
// that the kernel takes them (loaded for real inside a private network namespace when root and nft
// are there).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/packet_filter/packet_filter.h"
#include "platform/tool.h"

namespace pf = vantrel_platform::packet_filter;

namespace {

asio::ip::udp::endpoint ep(const char* ip, unsigned short port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
}

bool has(const std::string& script, const std::string& line) {
  return script.find(line) != std::string::npos;
}

}  // namespace

TEST(SteeringRules, AnIpv4ProxyAlsoTakesIpv6OnLoopbackAnIpv6ProxyOnlyIpv6) {
  struct Case {
    const char* bind;
    const char* v4;
    const char* v6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "::1"},
      {"10.0.0.5", "10.0.0.5", "::1"},
      {"::1", nullptr, "::1"},
      {"fd00::5", nullptr, "fd00::5"},
  };
  for (const auto& c : cases) {
    auto r = pf::steering_rules_for(ep(c.bind, 5353));
    SCOPED_TRACE(c.bind);
    ASSERT_EQ(r.proxy_v4.has_value(), c.v4 != nullptr);
    ASSERT_EQ(r.proxy_v6.has_value(), c.v6 != nullptr);
    if (c.v4) {
      EXPECT_EQ(*r.proxy_v4, ep(c.v4, 5353));
    }
    if (c.v6) {
      EXPECT_EQ(*r.proxy_v6, ep(c.v6, 5353));
    }
    EXPECT_EQ(r.label, pf::kSteeringLabel);
  }
}

TEST(SteeringScript, SteersEveryUserButRootAndRefusesWhatItCannotSteer) {
  std::string s = pf::nftables_steering_script(pf::steering_rules_for(ep("127.0.0.1", 53)));
  EXPECT_TRUE(
      s.starts_with("table inet vantrel_dns\ndelete table inet vantrel_dns\ntable inet vantrel_dns {\n"));
  // Root first, so the proxy's own queries are never steered back to it.
  size_t root = s.find("meta skuid 0 return");
  size_t steer4 = s.find("meta nfproto ipv4 meta l4proto { udp, tcp } th dport 53 dnat ip to 127.0.0.1:53");
  size_t steer6 = s.find("meta nfproto ipv6 meta l4proto { udp, tcp } th dport 53 dnat ip6 to [::1]:53");
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(steer4, std::string::npos);
  ASSERT_NE(steer6, std::string::npos);
  EXPECT_LT(root, steer4);
  EXPECT_LT(root, steer6);
  EXPECT_TRUE(
      has(s, "meta l4proto tcp th dport 853 reject with tcp reset comment \"vantrel-dns-steering-v1\""));
  EXPECT_TRUE(has(s, "meta l4proto udp th dport 853 reject"));
  EXPECT_TRUE(has(s, "type filter hook forward"));
  EXPECT_TRUE(has(s, "meta l4proto udp th dport { 53, 853 } reject"));
  // Both families have a proxy: no plain refusal of port 53, and a loopback proxy cannot take
  // forwarded queries, so there is no prerouting steering.
  EXPECT_FALSE(has(s, "th dport 53 reject"));
  EXPECT_FALSE(has(s, "prerouting"));
  EXPECT_EQ(pf::nftables_steering_label_in(s), "vantrel-dns-steering-v1");
  EXPECT_FALSE(pf::nftables_steering_label_in("reject comment \"vantrel-kill-switch-v1\"\n"));

  // A proxy on a routable IPv4 address: forwarded IPv4 DNS is steered to it in prerouting; forwarded
  // IPv6 DNS is not, as its proxy address is loopback.
  std::string routed = pf::nftables_steering_script(pf::steering_rules_for(ep("10.0.0.5", 53)));
  EXPECT_TRUE(has(routed, "type nat hook prerouting"));
  EXPECT_TRUE(has(routed,
                  "iifname != \"lo\" fib daddr type != local meta nfproto ipv4 meta l4proto { udp, tcp } "
                  "th dport 53 dnat ip to 10.0.0.5:53"));
  EXPECT_FALSE(has(routed, "fib daddr type != local meta nfproto ipv6"));

  // A family without a proxy address has its queries refused.
  std::string v6only = pf::nftables_steering_script(pf::steering_rules_for(ep("::1", 53)));
  EXPECT_TRUE(has(v6only, "meta nfproto ipv4 meta l4proto tcp th dport 53 reject with tcp reset"));
  EXPECT_TRUE(has(v6only, "meta nfproto ipv4 meta l4proto udp th dport 53 reject"));
  EXPECT_FALSE(has(v6only, "dnat ip to"));
}

TEST(KillSwitchScript, ForwardedTrafficGetsTheOutputDecisions) {
  pf::Ruleset r{ep("127.0.0.1", 53), ep("9.9.9.9", 53)};
  std::string s = pf::nftables_load_script(r);
  size_t fwd = s.find("type filter hook forward");
  ASSERT_NE(fwd, std::string::npos);
  std::string chain = s.substr(fwd, s.find("  }\n", fwd) - fwd);
  EXPECT_TRUE(has(chain, "ip daddr @always_reachable_v4 tcp dport 443 accept"));
  EXPECT_TRUE(has(chain, "ip6 daddr @always_reachable_v6 tcp dport 443 accept"));
  EXPECT_TRUE(has(chain, "ct direction reply ip saddr @always_reachable_v4 tcp sport 443 accept"));
  EXPECT_TRUE(has(chain, "meta l4proto tcp reject with tcp reset comment \"vantrel-kill-switch-v1\""));
  EXPECT_TRUE(has(chain, "reject comment \"vantrel-kill-switch-v1\""));
  // Nothing forwarded is a local user's, so no root exemption may let it through.
  EXPECT_FALSE(has(chain, "skuid"));
  EXPECT_FALSE(has(s, "prerouting"));  // a loopback proxy cannot take forwarded DNS
  // The resets and ICMP errors those rejects send back must get out through the output chain.
  size_t out = s.find("type filter hook output");
  size_t related = s.find("ct direction reply ct state related accept");
  ASSERT_NE(related, std::string::npos);
  EXPECT_LT(out, related);
  EXPECT_LT(related, s.find("reject", out));

  pf::Ruleset routed{ep("10.0.0.5", 53), ep("9.9.9.9", 53)};
  EXPECT_TRUE(
      has(pf::nftables_load_script(routed),
          "iifname != \"lo\" fib daddr type != local meta nfproto ipv4 meta l4proto { udp, tcp } th dport 53 "
          "dnat ip to 10.0.0.5:53"));
}

// The kernel takes every variant of both scripts, and the filter reads each table back with its
// label, apart from the other.
TEST(NftablesFilter, TheKernelTakesBothTablesAndTellsThemApart) {
  if (::geteuid() != 0 || !vantrel_platform::tool_exists("nft") ||
      std::system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, nft and network namespaces";
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) _exit(10);
    auto filter = pf::make_nftables_filter();
    for (const char* proxy : {"127.0.0.1", "::1", "10.0.0.5", "fd00::5"}) {
      pf::Ruleset r{ep(proxy, 53), ep("9.9.9.9", 53)};
      if (!filter->load(r)) _exit(11);
      if (!filter->load_dns_steering(pf::steering_rules_for(r.dns_proxy))) _exit(12);
    }
    auto ks = filter->inspect();
    auto steering = filter->inspect_dns_steering();
    if (!ks || !ks->present || ks->label != pf::kRuleLabel) _exit(13);
    if (!steering || !steering->present || steering->label != pf::kSteeringLabel) _exit(14);
    if (!filter->remove_dns_steering() || !filter->remove_dns_steering()) _exit(15);  // twice: absent is done
    steering = filter->inspect_dns_steering();
    ks = filter->inspect();
    if (!steering || steering->present) _exit(16);
    if (!ks || !ks->present) _exit(17);  // the kill switch's table is untouched
    if (!filter->remove()) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}
