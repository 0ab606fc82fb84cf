#include "privileged/kill_switch/kill_switch.h"

#include <gtest/gtest.h>

#include "platform/packet_filter/fake_packet_filter.h"

namespace ic = vantrel_privileged::kill_switch;
namespace pf = vantrel_platform::packet_filter;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::shared_ptr<pf::FakePacketFilter> filter = std::make_shared<pf::FakePacketFilter>();
  std::chrono::steady_clock::time_point now{};
  ic::KillSwitch ks{filter, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 53),
                    asio::ip::udp::endpoint(asio::ip::make_address("9.9.9.9"), 53), [this] { return now; }};
};

asio::ip::address ip(const char* s) {
  return asio::ip::make_address(s);
}

}  // namespace

TEST(KillSwitch, RaiseLoadsOnceAndLowerRemoves) {
  Fixture f;
  auto r = f.ks.raise();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->newly_raised);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(f.filter->count("load"), 1u);
  EXPECT_EQ(f.filter->count("kill_states"), 1u);

  // A second raise with the current rules in place: no load, no state kill, not newly raised.
  auto again = f.ks.raise();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newly_raised);
  EXPECT_EQ(f.filter->count("load"), 1u);
  EXPECT_EQ(f.filter->count("kill_states"), 1u);

  auto lowered = f.ks.lower();
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(*lowered);
  EXPECT_FALSE(f.filter->kernel.present);
  // Nothing raised: false, and nothing but the inspection runs.
  f.filter->calls.clear();
  EXPECT_FALSE(*f.ks.lower());
  EXPECT_EQ(f.filter->calls, std::vector<std::string>{"inspect"});
}

TEST(KillSwitch, FailuresKeepTheRightState) {
  Fixture f;
  f.filter->failures["inspect"] = "nft list table inet vantrel failed: boom";
  auto r = f.ks.raise();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nft list table inet vantrel failed: boom");
  EXPECT_FALSE(f.ks.is_raised());
  EXPECT_EQ(f.ks.adopt_kernel_state(), ic::Adoption::Undetermined);

  f.filter->failures.clear();
  f.filter->failures["replace_allowed"] = "set failed";
  EXPECT_FALSE(f.ks.raise());
  EXPECT_TRUE(f.ks.is_raised());  // rules loaded: the next lower takes them away
  f.filter->failures.clear();

  f.filter->failures["remove"] = "remove failed";
  EXPECT_FALSE(f.ks.lower());
  EXPECT_TRUE(f.ks.is_raised());
  EXPECT_TRUE(f.filter->kernel.present);
  f.filter->failures.clear();
  EXPECT_TRUE(*f.ks.lower());

  f.filter->note = pf::CoverageNote{pf::CoverageNote::Reach::None, "the block does not hold"};
  auto noted = f.ks.raise();
  ASSERT_FALSE(noted);
  EXPECT_EQ(noted.error().message, "the block does not hold");
  EXPECT_TRUE(f.ks.is_raised());
  f.filter->note = pf::CoverageNote{pf::CoverageNote::Reach::Partial, "DNS cannot reach the proxy"};
  auto warned = f.ks.raise();
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned->note, "DNS cannot reach the proxy");
}

TEST(KillSwitch, LearningOnlyWhileRaisedAndOnlyNewAddressesRewrite) {
  Fixture f;
  ASSERT_TRUE(f.ks.allow_resolved_addrs({ip("192.0.2.1")}, 60));
  EXPECT_TRUE(f.ks.learned().empty());
  ASSERT_TRUE(f.ks.raise());
  size_t writes = f.filter->count("replace_allowed");
  ASSERT_TRUE(f.ks.allow_resolved_addrs({ip("2001:db8::1"), ip("192.0.2.9"), ip("192.0.2.1")}, 60));
  EXPECT_EQ(f.filter->count("replace_allowed"), writes + 1);
  // IPv4 before IPv6, each by value.
  EXPECT_EQ(f.filter->allowed,
            (std::vector<asio::ip::address>{ip("192.0.2.1"), ip("192.0.2.9"), ip("2001:db8::1")}));

  // Known again with a longer TTL: no rewrite, but the expiry moves to 600 s from now.
  f.now += 10s;
  ASSERT_TRUE(f.ks.allow_resolved_addrs({ip("192.0.2.1")}, 600));
  EXPECT_EQ(f.filter->count("replace_allowed"), writes + 1);

  // TTLs are clamped to 300..86400: the 60 s ones live 300 s.
  f.now += 295s;  // 305 s after the first learning
  ASSERT_TRUE(f.ks.expire());
  EXPECT_EQ(f.ks.learned(), std::vector<asio::ip::address>{ip("192.0.2.1")});
  f.now += 400s;
  ASSERT_TRUE(f.ks.expire());
  EXPECT_TRUE(f.ks.learned().empty());
  EXPECT_TRUE(f.filter->allowed.empty());

  ic::LearnedAddrs big;
  std::chrono::steady_clock::time_point t0{};
  big.learn({ip("10.0.0.1")}, 1'000'000, t0);
  EXPECT_EQ(*big.expiry_of(ip("10.0.0.1")), t0 + 86400s);
}

TEST(KillSwitch, AdoptsATableLeftUpAndStartsLearningAfresh) {
  Fixture f;
  f.filter->kernel = pf::KernelState{true, std::string("vantrel-kill-switch-v0")};
  f.filter->allowed = {ip("192.0.2.50")};
  EXPECT_EQ(f.ks.adopt_kernel_state(), ic::Adoption::Adopted);
  EXPECT_TRUE(f.ks.is_raised());
  EXPECT_TRUE(f.filter->allowed.empty());
  // The first raise after adoption reloads only because the label is older, and is not "new".
  auto r = f.ks.raise();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->newly_raised);
  EXPECT_EQ(f.filter->count("load"), 1u);
  EXPECT_EQ(f.filter->count("kill_states"), 0u);

  Fixture other;
  other.filter->kernel = pf::KernelState{true, std::nullopt};  // someone else's table of that name
  EXPECT_EQ(other.ks.adopt_kernel_state(), ic::Adoption::None);
}

TEST(NftablesScript, LoadIsOneAtomicBatch) {
  pf::Ruleset r{asio::ip::udp::endpoint(ip("127.0.0.1"), 53), asio::ip::udp::endpoint(ip("9.9.9.9"), 53)};
  std::string s = pf::nftables_load_script(r);
  EXPECT_TRUE(s.starts_with("table inet vantrel\ndelete table inet vantrel\ntable inet vantrel {\n"));
  EXPECT_NE(s.find("meta skuid 0 ip daddr 9.9.9.9 meta l4proto { udp, tcp } th dport 53 return"),
            std::string::npos);
  EXPECT_NE(s.find("dnat ip to 127.0.0.1:53"), std::string::npos);
  EXPECT_NE(s.find("reject comment \"vantrel-kill-switch-v1\""), std::string::npos);
  EXPECT_EQ(pf::nftables_label_in("  reject comment \"vantrel-kill-switch-v7\"\n"), "vantrel-kill-switch-v7");
  EXPECT_FALSE(pf::nftables_label_in("  reject comment \"other\"\n"));
  EXPECT_EQ(pf::nftables_replace_allowed_script({}),
            "flush set inet vantrel always_reachable_v4\nflush set inet vantrel always_reachable_v6\n");
}
