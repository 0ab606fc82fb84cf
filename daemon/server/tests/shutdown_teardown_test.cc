#include "daemon/server/shutdown_teardown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/server/helper/testing/fake_privileged_calls.h"
#include "platform/resolver/fake_resolver_control.h"
#include "shared/types/telemetry/tests/capture.h"

namespace {

namespace st = vantrel_daemon_server::shutdown_teardown;
namespace cd = vantrel_daemon_server::control_dns;
namespace rs = vantrel_platform::resolver;
namespace logging = vantrel_types::logging;
using Servers = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum class Helper { kUp, kDown, kRefusing };
const char* name_of(Helper h) {
  return h == Helper::kUp ? "up" : h == Helper::kDown ? "down" : "refusing";
}

constexpr const char* kLocked =
    "VantrelDaemon shutting down while a profile is LOCKED: leaving enforcement to the privileged helper / "
    "service "
    "instead of tearing it down";
constexpr const char* kHeartbeatFailed = "final lock-held heartbeat to the privileged helper failed";
constexpr const char* kTearingDown = "VantrelDaemon shutting down: tearing down enforcement";
constexpr const char* kHandedBack =
    "resolvers handed back on shutdown; control DNS stays switched on for the next start";
constexpr const char* kRestoreFailed = "failed to restore control DNS on shutdown";
constexpr const char* kClearFailed = "failed to clear privileged DNS policy on shutdown";
constexpr const char* kUnblockFailed = "failed to lower the internet kill switch on shutdown";

const cd::ControlDnsState kOn{true, {{{"eth0", {"192.0.2.1"}}, {"wlan0", {}}}}};

struct Outcome {
  std::vector<std::string> helper_calls;
  std::vector<std::string> lines;  // "LEVEL message [error]"
  bool torn_down = false;
  Servers eth0;
};

Outcome run(bool locked, bool statement_held, Helper state, bool control_dns_on, bool restore_fails = false,
            bool recording_executor = false) {
  vantrel_runtime::Runtime runtime{{.name = "teardown", .worker_threads = 1}};
  auto helper = std::make_shared<vantrel_daemon_server::testing::FakePrivilegedCalls>();
  helper->set_lock_held(statement_held);
  if (state == Helper::kDown) helper->fail_all("connect_refused: no helper at 127.0.0.1:50053");
  if (state == Helper::kRefusing) {
    helper->fail("ClearDnsPolicy", "ClearDnsPolicy rejected");
    helper->fail("UnblockInternet", "UnblockInternet rejected");
  }
  auto resolver = std::make_shared<rs::FakeResolverControl>();
  resolver->set_services({{"eth0", {"127.0.0.1"}}, {"wlan0", {"127.0.0.1"}}});
  if (restore_fails) resolver->fail(rs::FakeResolverControl::Op::kRestore, "eth0", "Link eth0 not known");
  cd::Deps cdeps;
  cdeps.runtime = &runtime;
  cdeps.resolver = resolver;
  cdeps.helper = helper;
  cdeps.save = [](const cd::ControlDnsState&) -> vantrel_runtime::Result<void> { return {}; };
  cdeps.profile_locked = [] { return false; };
  cd::ControlDns control_dns(std::move(cdeps), control_dns_on ? kOn : cd::ControlDnsState{false, kOn.backup});

  logging::testing::CapturedLines lines;
  logging::testing::install_capture(lines, "info");
  Outcome out;
  st::Deps deps;
  deps.enforcement_lock_held = [locked] { return locked; };
  deps.teardown_enforcement = [&out] { out.torn_down = true; };
  deps.helper = helper;
  deps.control_dns = &control_dns;
  deps.recording_executor = recording_executor;
  runtime.block_on(st::teardown_on_shutdown(std::move(deps)));
  logging::testing::uninstall();
  out.helper_calls = helper->calls();
  for (const auto& j : lines.json()) {
    std::string line = j["level"].get<std::string>() + " " + j["fields"]["message"].get<std::string>();
    if (j["fields"].contains("error")) line += " [" + j["fields"]["error"].get<std::string>() + "]";
    out.lines.push_back(line);
  }
  out.eth0 = resolver->servers_of("eth0");
  return out;
}

TEST(ShutdownTeardown, WhileLockedEverythingStaysWithTheHelper) {
  for (Helper h : {Helper::kUp, Helper::kDown, Helper::kRefusing})
    for (bool held : {true, false})
      for (bool on : {true, false}) {
        SCOPED_TRACE(std::string("helper ") + name_of(h) +
                     (held ? ", lock stated held" : ", lock not stated") +
                     (on ? ", control DNS on" : ", control DNS off"));
        auto o = run(/*locked=*/true, held, h, on);
        EXPECT_FALSE(o.torn_down);
        EXPECT_EQ(o.eth0, Servers{"127.0.0.1"});  // the resolvers are not touched
        if (!held) {
          EXPECT_THAT(o.helper_calls, IsEmpty());
          EXPECT_THAT(o.lines, ElementsAre(std::string("WARN ") + kLocked));
        } else if (h == Helper::kDown) {
          EXPECT_THAT(o.helper_calls, ElementsAre("Ping"));
          EXPECT_THAT(o.lines, ElementsAre(std::string("WARN ") + kHeartbeatFailed +
                                               " [connect_refused: no helper at 127.0.0.1:50053]",
                                           std::string("WARN ") + kLocked));
        } else {
          EXPECT_THAT(o.helper_calls, ElementsAre("Ping"));
          EXPECT_THAT(o.lines, ElementsAre(std::string("WARN ") + kLocked));
        }
      }
}

TEST(ShutdownTeardown, UnlockedTheResolversGoBackAndTheHelperIsToldToLowerEverything) {
  for (Helper h : {Helper::kUp, Helper::kDown, Helper::kRefusing})
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string("helper ") + name_of(h) + (on ? ", control DNS on" : ", control DNS off"));
      auto o = run(/*locked=*/false, /*statement_held=*/false, h, on);
      EXPECT_TRUE(o.torn_down);
      EXPECT_THAT(o.helper_calls, ElementsAre("ClearDnsPolicy", "UnblockInternet"));
      std::vector<std::string> expected{std::string("INFO ") + kTearingDown};
      if (on) expected.push_back(std::string("INFO ") + kHandedBack);
      if (h == Helper::kDown) {
        expected.push_back(std::string("WARN ") + kClearFailed +
                           " [connect_refused: no helper at 127.0.0.1:50053]");
        expected.push_back(std::string("WARN ") + kUnblockFailed +
                           " [connect_refused: no helper at 127.0.0.1:50053]");
      } else if (h == Helper::kRefusing) {
        expected.push_back(std::string("WARN ") + kClearFailed + " [ClearDnsPolicy rejected]");
        expected.push_back(std::string("WARN ") + kUnblockFailed + " [UnblockInternet rejected]");
      }
      // Lines of the resolver layer itself ("DNS: restored resolver for ...") are left out.
      std::vector<std::string> ours;
      for (const auto& l : o.lines)
        if (l.find("DNS: restored resolver for") == std::string::npos) ours.push_back(l);
      EXPECT_EQ(ours, expected);
      EXPECT_EQ(o.eth0, on ? Servers{"192.0.2.1"} : Servers{"127.0.0.1"});
    }
}

TEST(ShutdownTeardown, AFailedHandBackIsLoggedAndTheHelperIsStillToldToLowerEverything) {
  auto o = run(/*locked=*/false, false, Helper::kUp, /*control_dns_on=*/true, /*restore_fails=*/true);
  EXPECT_THAT(o.lines, ElementsAre(std::string("INFO ") + kTearingDown,
                                   std::string("WARN ") + kRestoreFailed + " [Link eth0 not known]"));
  EXPECT_THAT(o.helper_calls, ElementsAre("ClearDnsPolicy", "UnblockInternet"));
  EXPECT_EQ(o.eth0, Servers{"127.0.0.1"});
}

// A daemon on the recording executor enforces nothing, so a helper on this machine holds someone
// else's names and kill switch: it is told nothing, locked or not, while the rest of the teardown runs.
TEST(ShutdownTeardown, BesideTheRecordingExecutorNothingIsSentToTheHelper) {
  for (bool locked : {true, false})
    for (bool held : {true, false}) {
      SCOPED_TRACE(std::string(locked ? "locked" : "unlocked") + (held ? ", lock stated held" : ""));
      auto o = run(locked, held, Helper::kUp, /*control_dns_on=*/true, false, /*recording_executor=*/true);
      EXPECT_THAT(o.helper_calls, IsEmpty());
      EXPECT_EQ(o.torn_down, !locked);
      // The resolvers this daemon took over are still handed back.
      EXPECT_EQ(o.eth0, locked ? Servers{"127.0.0.1"} : Servers{"192.0.2.1"});
      EXPECT_EQ(o.lines.front(),
                locked ? std::string("WARN ") + kLocked : std::string("INFO ") + kTearingDown);
    }
}

}  // namespace
