// DNS steering over the scriptable packet filter: raised once, repaired when its table went,
// lowered only when there is something to lower, and a leftover of an earlier run dropped.
#include <gtest/gtest.h>

#include "platform/packet_filter/fake_packet_filter.h"
#include "privileged/dns_steering/dns_steering.h"

namespace ds = vantrel_privileged::dns_steering;
namespace pf = vantrel_platform::packet_filter;

namespace {

asio::ip::udp::endpoint ep(const char* ip, unsigned short port) {
  return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
}

struct Fixture {
  std::shared_ptr<pf::FakePacketFilter> filter = std::make_shared<pf::FakePacketFilter>();
  ds::DnsSteering steering{filter, ep("127.0.0.1", 53)};
};

}  // namespace

TEST(DnsSteering, RaisesOnceRepairsAVanishedTableAndLowersOnlyWhatIsThere) {
  Fixture f;
  auto raised = f.steering.raise();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(*raised);
  ASSERT_TRUE(f.filter->steering_rules);
  EXPECT_EQ(f.filter->steering_rules->proxy_v4, ep("127.0.0.1", 53));
  EXPECT_EQ(f.filter->steering_rules->proxy_v6, ep("::1", 53));

  // A policy re-stated while the table stands: no reload.
  auto again = f.steering.raise();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.filter->count("load_dns_steering"), 1u);

  // A firewall reload took the table away: the next raise puts it back.
  f.filter->steering = pf::KernelState{};
  ASSERT_TRUE(f.steering.raise());
  EXPECT_EQ(f.filter->count("load_dns_steering"), 2u);
  EXPECT_TRUE(f.filter->steering.present);

  auto lowered = f.steering.lower();
  ASSERT_TRUE(lowered);
  EXPECT_TRUE(*lowered);
  EXPECT_FALSE(f.filter->steering.present);
  EXPECT_FALSE(f.steering.is_raised());

  // Nothing up: a look, no removal.
  f.filter->calls.clear();
  auto twice = f.steering.lower();
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  EXPECT_EQ(f.filter->calls, std::vector<std::string>{"inspect_dns_steering"});

  // The kill switch's table is never touched.
  EXPECT_EQ(f.filter->count("load") + f.filter->count("remove"), 0u);
}

TEST(DnsSteering, FailuresLeaveItAsTheKernelHasIt) {
  Fixture f;
  f.filter->failures["load_dns_steering"] = "nft: no such table";
  auto raised = f.steering.raise();
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message, "nft: no such table");
  EXPECT_FALSE(f.steering.is_raised());

  f.filter->failures.clear();
  ASSERT_TRUE(f.steering.raise());
  f.filter->failures["remove_dns_steering"] = "nft: busy";
  EXPECT_FALSE(f.steering.lower());
  EXPECT_TRUE(f.steering.is_raised());  // still up, and the next lower tries again
  f.filter->failures.clear();
  EXPECT_TRUE(f.steering.lower());

  f.filter->failures["inspect_dns_steering"] = "nft: permission denied";
  EXPECT_FALSE(f.steering.raise());
  EXPECT_FALSE(f.filter->steering.present);
}

TEST(DnsSteering, ALeftoverOfAnEarlierRunIsDroppedAndSomeoneElsesTableKept) {
  Fixture ours;
  ours.filter->steering = pf::KernelState{true, "vantrel-dns-steering-v0"};
  ours.steering.drop_leftover();
  EXPECT_FALSE(ours.filter->steering.present);

  Fixture other;
  other.filter->steering = pf::KernelState{true, std::nullopt};
  other.steering.drop_leftover();
  EXPECT_TRUE(other.filter->steering.present);
  EXPECT_EQ(other.filter->count("remove_dns_steering"), 0u);
}
