#include "daemon/server/helper/control_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/server/helper/testing/fake_privileged_calls.h"
#include "platform/resolver/fake_resolver_control.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/tests/capture.h"

namespace {

namespace cd = vantrel_daemon_server::control_dns;
namespace rs = vantrel_platform::resolver;
namespace logging = vantrel_types::logging;
using Op = rs::FakeResolverControl::Op;
using Servers = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Forwards to the fake, and holds the first hand-back of a service until released: a switch-off
// caught in the middle.
class HeldResolver final : public rs::ResolverControl {
 public:
  explicit HeldResolver(std::shared_ptr<rs::FakeResolverControl> inner) : inner_(std::move(inner)) {}
  std::promise<void> reached;
  std::promise<void> release;

  vantrel_runtime::Result<void> check_right() override { return inner_->check_right(); }
  vantrel_runtime::Result<std::vector<std::string>> list_services() override {
    return inner_->list_services();
  }
  vantrel_runtime::Result<std::vector<std::string>> get_servers(const std::string& s) override {
    return inner_->get_servers(s);
  }
  vantrel_runtime::Result<void> point_at_loopback(const std::string& s) override {
    return inner_->point_at_loopback(s);
  }
  vantrel_runtime::Result<void> restore_servers(const std::string& s,
                                                const std::vector<std::string>& v) override {
    auto r = inner_->restore_servers(s, v);
    if (!held_) {
      held_ = true;
      reached.set_value();
      release.get_future().wait();
    }
    return r;
  }

 private:
  std::shared_ptr<rs::FakeResolverControl> inner_;
  bool held_ = false;
};

const cd::ControlDnsState kOn{true, {{{"eth0", {"192.0.2.1", "192.0.2.2"}}, {"wlan0", {}}}}};

struct ControlDnsTest : ::testing::Test {
  vantrel_runtime::Runtime runtime{{.name = "cdns", .worker_threads = 2}};
  std::shared_ptr<rs::FakeResolverControl> resolver = std::make_shared<rs::FakeResolverControl>();
  std::shared_ptr<vantrel_daemon_server::testing::FakePrivilegedCalls> helper =
      std::make_shared<vantrel_daemon_server::testing::FakePrivilegedCalls>();
  std::vector<cd::ControlDnsState> saves;
  std::optional<std::string> save_error;
  bool locked = false;
  logging::testing::CapturedLines lines;

  void SetUp() override {
    resolver->set_services({{"eth0", {"192.0.2.1", "192.0.2.2"}}, {"wlan0", {}}});
    logging::testing::install_capture(lines, "info");
  }
  void TearDown() override { logging::testing::uninstall(); }

  std::shared_ptr<cd::ControlDns> make(cd::ControlDnsState loaded,
                                       std::shared_ptr<rs::ResolverControl> control = nullptr) {
    cd::Deps deps;
    deps.runtime = &runtime;
    deps.resolver = control ? control : resolver;
    deps.helper = helper;
    deps.save = [this](const cd::ControlDnsState& s) -> vantrel_runtime::Result<void> {
      if (save_error) return vantrel_runtime::fail(*save_error);
      saves.push_back(s);
      return {};
    };
    deps.profile_locked = [this] { return locked; };
    return std::make_shared<cd::ControlDns>(std::move(deps), std::move(loaded));
  }
  std::expected<bool, grpc::Status> set(cd::ControlDns& c, bool wanted) {
    return runtime.block_on(c.set_enabled(wanted));
  }
  // The messages logged at `level` (upper case), in order.
  std::vector<std::string> logged(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& j : lines.json())
      if (j["level"] == level) out.push_back(j["fields"]["message"]);
    return out;
  }
};

TEST_F(ControlDnsTest, SwitchingOnTakesTheResolversOverSavesAndFlushes) {
  auto c = make({});
  auto on = set(*c, true);
  ASSERT_TRUE(on) << on.error().error_message();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(c->enabled());
  EXPECT_THAT(helper->calls(), ElementsAre("EnsureDnsProxy", "FlushSystemDnsCache"));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], kOn);
  EXPECT_THAT(resolver->servers_of("eth0"), ElementsAre("127.0.0.1"));
}

TEST_F(ControlDnsTest, SwitchingOffHandsBackAndKeepsTheBackup) {
  auto c = make(kOn);
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  auto off = set(*c, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_THAT(helper->calls(), ElementsAre("FlushSystemDnsCache"));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], (cd::ControlDnsState{false, kOn.backup}));
  EXPECT_EQ(resolver->servers_of("eth0"), (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_THAT(resolver->servers_of("wlan0"), IsEmpty());

  // On again: a fresh backup of the servers as they are now.
  resolver->set_services({{"eth0", {"198.51.100.1"}}});
  ASSERT_TRUE(set(*c, true));
  EXPECT_EQ(c->state().backup.services, (std::map<std::string, Servers>{{"eth0", {"198.51.100.1"}}}));
}

TEST_F(ControlDnsTest, TheCurrentValueChangesNothing) {
  for (const auto& loaded : {cd::ControlDnsState{}, kOn}) {
    auto c = make(loaded);
    auto same = set(*c, loaded.enabled);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, loaded.enabled);
  }
  EXPECT_THAT(helper->calls(), IsEmpty());
  EXPECT_THAT(resolver->calls(), IsEmpty());
  EXPECT_THAT(saves, IsEmpty());
}

TEST_F(ControlDnsTest, RefusalsLeaveTheSlotTheFileAndTheResolversAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(ControlDnsTest&)> arrange;
    bool loaded_on;
    bool wanted;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"proxy not running",
       [](ControlDnsTest& t) { t.helper->fail("EnsureDnsProxy", "privileged DNS proxy not running"); }, false,
       true, "privileged DNS proxy unavailable: privileged DNS proxy not running"},
      {"no services", [](ControlDnsTest& t) { t.resolver->set_services({}); }, false, true,
       "control DNS enable failed: no network services found"},
      {"no right",
       [](ControlDnsTest& t) {
         t.resolver->fail(Op::kRight, "", "replacing /etc/resolv.conf needs the right to write to /etc");
       },
       false, true, "control DNS enable failed: replacing /etc/resolv.conf needs the right to write to /etc"},
      {"a service fails",
       [](ControlDnsTest& t) { t.resolver->fail(Op::kPoint, "wlan0", "Link wlan0 not known"); }, false, true,
       "control DNS enable failed: Link wlan0 not known"},
      {"restore fails",
       [](ControlDnsTest& t) { t.resolver->fail(Op::kRestore, "eth0", "Link eth0 not known"); }, true, false,
       "control DNS disable failed: Link eth0 not known"},
      {"locked", [](ControlDnsTest& t) { t.locked = true; }, true, false, std::string(cd::kLockedRefusal)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    resolver->set_services({{"eth0", {"192.0.2.1", "192.0.2.2"}}, {"wlan0", {}}});
    resolver->heal();
    resolver->clear_calls();
    saves.clear();
    locked = false;
    helper->reset();
    if (k.loaded_on) resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
    k.arrange(*this);
    auto before_eth0 = resolver->servers_of("eth0");
    auto c = make(k.loaded_on ? kOn : cd::ControlDnsState{});
    auto r = set(*c, k.wanted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(r.error().error_message(), k.status);
    EXPECT_EQ(c->state(), k.loaded_on ? kOn : cd::ControlDnsState{});
    EXPECT_THAT(saves, IsEmpty());
    EXPECT_EQ(helper->count("FlushSystemDnsCache"), 0);
    if (k.wanted) {
      EXPECT_EQ(resolver->servers_of("eth0"), before_eth0);
    }
  }
  // While locked, switching on (stricter) still goes through.
  locked = true;
  resolver->heal();
  resolver->set_services({{"eth0", {"192.0.2.1"}}});
  auto c = make({});
  EXPECT_TRUE(set(*c, true));
}

TEST_F(ControlDnsTest, AServiceThatCouldNotBePutBackIsKeptOnRecordWhileTheSwitchStaysOff) {
  resolver->fail(Op::kPoint, "wlan0", "Link wlan0 not known");
  resolver->fail(Op::kRestore, "eth0", "Link eth0 not known");
  auto c = make({});
  ASSERT_FALSE(set(*c, true));
  EXPECT_FALSE(c->enabled());
  EXPECT_EQ(c->state().backup.services,
            (std::map<std::string, Servers>{{"eth0", {"192.0.2.1", "192.0.2.2"}}}));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_FALSE(saves[0].enabled);
}

TEST_F(ControlDnsTest, ATakeoverThatCannotBeSavedIsUndoneAndReportedAsFailed) {
  save_error = "disk full";
  auto c = make({});
  auto r = set(*c, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_message(),
            "control DNS enable failed: could not save the control DNS state: disk full");
  EXPECT_FALSE(c->enabled());
  EXPECT_EQ(resolver->servers_of("eth0"), (Servers{"192.0.2.1", "192.0.2.2"}));

  // Switching off with the file unwritable: memory is off, the error is logged, the answer succeeds.
  save_error.reset();
  auto on = make(kOn);
  save_error = "read-only file system";
  auto off = set(*on, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(on->enabled());
  EXPECT_THAT(logged("ERROR"), ElementsAre("failed to persist control DNS state"));
}

TEST_F(ControlDnsTest, AFailedFlushIsLoggedAndTheSwitchStillSucceeds) {
  helper->fail("FlushSystemDnsCache", "FlushSystemDnsCache rejected");
  auto c = make({});
  ASSERT_TRUE(set(*c, true));
  EXPECT_THAT(logged("WARN"), ElementsAre("failed to flush system DNS cache after control DNS change"));
}

TEST_F(ControlDnsTest, ReassertionRepointsWhatLeftTheProxyAndFlushes) {
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1", "192.0.2.9"}}});
  auto c = make(kOn);
  runtime.block_on(c->reassert_control_dns());
  EXPECT_THAT(helper->calls(), ElementsAre("Ping", "FlushSystemDnsCache"));
  EXPECT_THAT(resolver->calls(), ElementsAre("get eth0", "get wlan0", "point wlan0"));
  auto json = lines.json();
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["fields"]["message"], "control DNS: re-pointed resolvers back at the local proxy");
  EXPECT_EQ(json[0]["fields"]["repointed"], "[\"wlan0\"]");

  // Nothing to re-point: no flush and no line.
  lines.clear();
  runtime.block_on(c->reassert_control_dns());
  EXPECT_EQ(helper->count("FlushSystemDnsCache"), 1);
  EXPECT_THAT(lines.json(), IsEmpty());

  // A read that fails is logged; the flush after re-pointing failing is logged too.
  resolver->set_services({{"wlan0", {"192.0.2.9"}}});
  helper->fail("FlushSystemDnsCache", "FlushSystemDnsCache rejected");
  runtime.block_on(c->reassert_control_dns());
  EXPECT_THAT(logged("WARN"), ElementsAre("control DNS: re-assertion failed",
                                          "control DNS: re-pointed resolvers back at the local proxy",
                                          "control DNS: flush after re-pointing failed"));
}

TEST_F(ControlDnsTest, ReassertionNeverTouchesResolversWhileTheHelperIsSilentOrTheSwitchIsOff) {
  helper->fail("Ping", "connect_refused");
  resolver->set_services({{"eth0", {"192.0.2.1"}}, {"wlan0", {}}});
  auto on = make(kOn);
  runtime.block_on(on->reassert_control_dns());
  EXPECT_THAT(resolver->calls(), IsEmpty());
  EXPECT_THAT(lines.json(), IsEmpty());
  auto off = make({});
  runtime.block_on(off->reassert_control_dns());
  EXPECT_EQ(helper->count("Ping"), 1);
}

TEST_F(ControlDnsTest, StartUpPointsEveryTargetAgainUnlessTheProxyIsSilent) {
  resolver->set_services({{"eth0", {"192.0.2.1"}}, {"wlan0", {"192.0.2.2"}}});
  helper->fail("EnsureDnsProxy", "connect_refused");
  auto c = make(kOn);
  runtime.block_on(c->reapply_on_startup());
  EXPECT_THAT(resolver->calls(), IsEmpty());
  EXPECT_THAT(logged("WARN"),
              ElementsAre("the privileged DNS proxy is not answering on startup: the resolvers are left "
                          "as they are, and are pointed at it again once it answers a heartbeat"));
  helper->reset();
  runtime.block_on(c->reapply_on_startup());
  EXPECT_THAT(resolver->calls(), ElementsAre("point eth0", "point wlan0"));
}

// A re-assertion that comes while a switch-off is handing the resolvers back waits for it, and then
// finds the switch off: the resolvers end on their saved servers.
TEST_F(ControlDnsTest, ASwitchAndAReassertionNeverInterleave) {
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  auto held = std::make_shared<HeldResolver>(resolver);
  auto c = make(kOn, held);
  vantrel_runtime::TaskSet tasks(runtime.executor());
  std::promise<std::expected<bool, grpc::Status>> switched;
  auto switch_off = [](std::shared_ptr<cd::ControlDns> c,
                       std::promise<std::expected<bool, grpc::Status>>& out) -> asio::awaitable<void> {
    out.set_value(co_await c->set_enabled(false));
  };
  tasks.spawn("switch off", switch_off(c, switched));
  held->reached.get_future().wait();
  std::promise<void> reasserted;
  auto reassert = [](std::shared_ptr<cd::ControlDns> c, std::promise<void>& out) -> asio::awaitable<void> {
    co_await c->reassert_control_dns();
    out.set_value();
  };
  tasks.spawn("reassert", reassert(c, reasserted));
  auto late = reasserted.get_future();
  EXPECT_EQ(late.wait_for(100ms), std::future_status::timeout);  // waiting for the switch
  held->release.set_value();
  late.wait();
  ASSERT_TRUE(switched.get_future().get());
  EXPECT_FALSE(c->enabled());
  EXPECT_EQ(resolver->servers_of("eth0"), (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(helper->count("Ping"), 0);
}

TEST_F(ControlDnsTest, AfterTheHandBackNothingPointsTheResolversAtTheProxyAgain) {
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  auto c = make(kOn);
  runtime.block_on(c->hand_back_on_shutdown());
  EXPECT_EQ(resolver->servers_of("eth0"), (Servers{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(c->enabled());  // stays on for the next start
  EXPECT_THAT(saves, IsEmpty());
  EXPECT_THAT(logged("INFO"),
              ::testing::Contains("resolvers handed back on shutdown; control DNS stays switched on "
                                  "for the next start"));
  resolver->clear_calls();
  runtime.block_on(c->reassert_control_dns());
  auto refused = set(*c, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_THAT(resolver->calls(), IsEmpty());
  EXPECT_EQ(helper->count("Ping"), 0);
}

TEST_F(ControlDnsTest, ReassertionRunsAtOnceAndThenEverySixtySeconds) {
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  vantrel_runtime::FakeClock clock;
  auto c = make(kOn);
  vantrel_runtime::TaskSet tasks(runtime.executor());
  tasks.spawn("re-assertion", cd::ControlDns::keep_reasserting(c, clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(helper->count("Ping"), 1);
  clock.advance(59s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(helper->count("Ping"), 1);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(helper->count("Ping"), 2);
  tasks.abort_all();
  runtime.block_on(tasks.join());
}

}  // namespace
