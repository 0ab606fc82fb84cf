#include "daemon/executor/control_dns/resolver_takeover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/resolver/fake_resolver_control.h"

namespace {

namespace dc = vantrel_daemon_executor::control_dns;
namespace rs = vantrel_platform::resolver;
using Op = rs::FakeResolverControl::Op;
using Servers = std::vector<std::string>;
using ::testing::ElementsAre;

// Four services in list order: two own servers, none of its own, a name with a space, and one that
// already mixes the proxy with a server of its own.
const std::vector<std::pair<std::string, Servers>> kServices = {
    {"eth0", {"192.0.2.1", "192.0.2.2"}},
    {"wlan0", {}},
    {"USB Ethernet", {"198.51.100.7"}},
    {"vpn0", {"127.0.0.1", "203.0.113.9"}},
};

struct DnsController : ::testing::Test {
  rs::FakeResolverControl resolver;
  void SetUp() override { resolver.set_services(kServices); }
  void expect_as_before() {
    for (const auto& [name, servers] : kServices) EXPECT_EQ(resolver.servers_of(name), servers) << name;
  }
};

TEST_F(DnsController, SwitchingOnSavesEachServiceAndPointsItAtTheProxyAndOffHandsItBack) {
  auto on = dc::enable_control_dns(resolver, {});
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->enabled);
  // The proxy's own address is never kept as a service's resolver.
  EXPECT_EQ(on->backup.services, (std::map<std::string, Servers>{{"eth0", {"192.0.2.1", "192.0.2.2"}},
                                                                 {"wlan0", {}},
                                                                 {"USB Ethernet", {"198.51.100.7"}},
                                                                 {"vpn0", {"203.0.113.9"}}}));
  for (const auto& [name, servers] : kServices)
    EXPECT_THAT(resolver.servers_of(name), ElementsAre("127.0.0.1"));
  EXPECT_THAT(resolver.calls(),
              ElementsAre("right", "list", "get eth0", "point eth0", "get wlan0", "point wlan0",
                          "get USB Ethernet", "point USB Ethernet", "get vpn0", "point vpn0"));

  resolver.clear_calls();
  auto off = dc::disable_control_dns(resolver, *on);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->backup, on->backup);  // kept for the record; the next switch-on replaces it
  // Map order; two saved addresses as two arguments, none as none.
  EXPECT_THAT(resolver.calls(),
              ElementsAre("restore USB Ethernet 198.51.100.7", "restore eth0 192.0.2.1 192.0.2.2",
                          "restore vpn0 203.0.113.9", "restore wlan0"));
  EXPECT_EQ(resolver.servers_of("eth0"), (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(resolver.servers_of("wlan0").empty());
}

TEST_F(DnsController, AServiceAlreadyOnTheProxyKeepsWhatAnEarlierTakeoverSaved) {
  resolver.set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  dc::DnsBackup previous{{{"eth0", {"192.0.2.53"}}}};
  auto on = dc::enable_control_dns(resolver, previous);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->backup.services.at("eth0"), Servers{"192.0.2.53"});
  EXPECT_TRUE(on->backup.services.at("wlan0").empty());  // nothing on record: none of its own
}

TEST_F(DnsController, AFailureAtAnyServicePutsBackWhatTheTakeoverHadChanged) {
  for (std::size_t at = 0; at < kServices.size(); ++at) {
    for (Op op : {Op::kGet, Op::kPoint}) {
      SCOPED_TRACE(kServices[at].first + (op == Op::kGet ? " read" : " write"));
      SetUp();
      resolver.heal();
      resolver.fail(op, kServices[at].first, "refused by the test");
      auto on = dc::enable_control_dns(resolver, {});
      ASSERT_FALSE(on);
      EXPECT_EQ(on.error().message, "refused by the test");
      EXPECT_TRUE(on.error().still_taken_over.services.empty());
      expect_as_before();
    }
  }
}

TEST_F(DnsController, AServiceThatCannotBePutBackIsReportedWithWhatItHad) {
  resolver.fail(Op::kPoint, "vpn0", "link went away");
  resolver.fail(Op::kRestore, "eth0", "restore refused");
  auto on = dc::enable_control_dns(resolver, {});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message, "link went away");
  EXPECT_EQ(on.error().still_taken_over.services,
            (std::map<std::string, Servers>{{"eth0", {"192.0.2.1", "192.0.2.2"}}}));
  EXPECT_EQ(resolver.servers_of("USB Ethernet"), Servers{"198.51.100.7"});  // the others were put back
}

TEST_F(DnsController, SwitchingOnChangesNothingWithoutTheRightOrWithoutServices) {
  resolver.fail(Op::kRight, "", "replacing /etc/resolv.conf needs the right to write to /etc");
  auto denied = dc::enable_control_dns(resolver, {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "replacing /etc/resolv.conf needs the right to write to /etc");
  EXPECT_THAT(resolver.calls(), ElementsAre("right"));

  resolver.heal();
  resolver.set_services({});
  auto none = dc::enable_control_dns(resolver, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no network services found");
  EXPECT_EQ(resolver.changes(), 0);
}

TEST_F(DnsController, RestoringStopsAtTheFirstFailure) {
  dc::DnsBackup backup{{{"USB Ethernet", {"192.0.2.9"}}, {"eth0", {"192.0.2.8"}}, {"wlan0", {}}}};
  resolver.fail(Op::kRestore, "eth0", "no such link");
  auto r = dc::restore_dns(resolver, backup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such link");
  EXPECT_EQ(resolver.servers_of("USB Ethernet"), Servers{"192.0.2.9"});
  EXPECT_TRUE(resolver.servers_of("wlan0").empty());  // untouched: it had none before the test either
  EXPECT_THAT(resolver.calls(), ElementsAre("restore USB Ethernet 192.0.2.9", "restore eth0 192.0.2.8"));
  EXPECT_TRUE(dc::restore_dns(resolver, {}).has_value());
}

TEST_F(DnsController, ReassertionLeavesLoopbackOnlyServicesAloneAndRepointsTheRest) {
  resolver.set_services({{"a", {"127.0.0.1"}},
                         {"b", {"127.0.0.1", "192.0.2.1"}},
                         {"c", {"192.0.2.2"}},
                         {"d", {}},
                         {"new", {"192.0.2.3"}}});
  dc::ControlDnsState state{true, {{{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}}}};
  auto run = dc::reassert_local_dns(resolver, state);
  EXPECT_FALSE(run.error);
  EXPECT_THAT(run.repointed, ElementsAre("b", "c", "d"));  // "new" came after the takeover: not a target
  EXPECT_EQ(resolver.servers_of("new"), Servers{"192.0.2.3"});
  EXPECT_THAT(resolver.servers_of("b"), ElementsAre("127.0.0.1"));

  // An empty backup targets every service the system lists now.
  resolver.clear_calls();
  auto all = dc::reassert_local_dns(resolver, {true, {}});
  EXPECT_THAT(all.repointed, ElementsAre("new"));
  EXPECT_EQ(resolver.calls().front(), "list");

  // Off: nothing is read or written.
  resolver.clear_calls();
  EXPECT_TRUE(dc::reassert_local_dns(resolver, {false, state.backup}).repointed.empty());
  EXPECT_TRUE(dc::ensure_local_dns_applied(resolver, {false, state.backup}).has_value());
  EXPECT_TRUE(resolver.calls().empty());
}

TEST_F(DnsController, AFailingServiceDoesNotKeepTheOthersOffTheProxy) {
  resolver.set_services({{"gone", {"192.0.2.1"}}, {"wlan0", {"192.0.2.2"}}});
  resolver.fail(Op::kGet, "gone", "resolvectl dns gone failed: Link gone not known");
  dc::ControlDnsState state{true, {{{"gone", {}}, {"wlan0", {}}}}};
  auto run = dc::reassert_local_dns(resolver, state);
  EXPECT_EQ(run.error, "resolvectl dns gone failed: Link gone not known");
  EXPECT_THAT(run.repointed, ElementsAre("wlan0"));

  resolver.heal();
  resolver.fail(Op::kPoint, "gone", "Link gone not known");
  resolver.set_services({{"gone", {"192.0.2.1"}}, {"wlan0", {"192.0.2.2"}}});
  resolver.clear_calls();
  auto applied = dc::ensure_local_dns_applied(resolver, state);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Link gone not known");
  EXPECT_THAT(resolver.servers_of("wlan0"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(resolver.calls(), ElementsAre("point gone", "point wlan0"));  // written without reading
}

}  // namespace
