// The capability and browser-protection answers of the built daemon over its socket: what this
// machine enforces and the exec gate's state (read by the desktop application's own call), and a
// browser add-on connected through the daemon's browser bridge showing in the protection report
// until it disconnects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "bridge/core/session.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/runtime.h"
#include "tests/daemon/daemon_process.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace bridge = vantrel_browser_bridge_core::session;
using namespace std::chrono_literals;

// Polls `check` every 20 ms for up to 10 s.
bool eventually(const std::function<bool()>& check, int tries = 500) {
  for (int i = 0; i < tries; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class CapabilitiesDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start()) << daemon.output(); }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }
  pb::GetBrowserProtectionStatusResponse protection() {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::GetBrowserProtectionStatusResponse r;
    auto s = client->GetBrowserProtectionStatus(&ctx, {}, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }

  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client = daemon.client();
};

TEST_F(CapabilitiesDaemon, TheCapabilitiesAndTheExecGateStateReachTheDesktopApplication) {
  pb::GetDaemonCapabilitiesResponse r;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = client->GetDaemonCapabilities(&ctx, {}, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  EXPECT_EQ(r.capabilities().platform(), "linux");
  EXPECT_TRUE(r.capabilities().app_blocking_available());
  EXPECT_FALSE(r.capabilities().browser_enforcement_blind());
  // The sensing rows come as places, networks, usage limits, productive time. A fresh instance holds
  // no vault key: networks cannot be sensed until this device is let in, which no wait mends.
  const auto& rows = r.capabilities().condition_sensing();
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].type(), pb::GEOFENCE);
  EXPECT_EQ(rows[1].type(), pb::ON_NETWORK);
  EXPECT_EQ(rows[2].type(), pb::LIMIT_REACHED);
  EXPECT_EQ(rows[3].type(), pb::PRODUCTIVE_TIME_REACHED);
  EXPECT_EQ(rows[1].status(), pb::CONDITION_SENSING_STATUS_UNSENSABLE);
  EXPECT_TRUE(rows[1].reason().ends_with("approve it under \"A new device wants access\"."))
      << rows[1].reason();
  // No exec gate exists on this system.
  EXPECT_EQ(r.exec_gate().state(), pb::EXEC_GATE_STATE_NOT_SET_UP);
  EXPECT_FALSE(r.exec_gate().reason().empty());

  // The desktop application's own call reads the same answer.
  (void)vantrel_ui_commands::testing::test_runtime();
  ::setenv("VANTREL_DAEMON_SOCK", daemon.socket_path().c_str(), 1);
  ::unsetenv("GRPC_SERVER_ADDRESS");
  namespace grpc_client = vantrel_ui_commands::grpc_client;
  vantrel_ui_commands::testing::run(grpc_client::reset_grpc_client_cache());
  auto payload = vantrel_ui_commands::testing::run(grpc_client::get_daemon_capabilities());
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ((*payload)["platform"], "linux");
  EXPECT_EQ((*payload)["execGate"]["state"], "EXEC_GATE_STATE_NOT_SET_UP");
  EXPECT_EQ((*payload)["execGate"]["reason"], r.exec_gate().reason());
  ASSERT_EQ((*payload)["conditionSensing"].size(), 4u);
  // Each row reaches the page with its lasting flag and cause as the daemon sent them.
  for (int i = 0; i < 4; ++i) {
    const auto& row = (*payload)["conditionSensing"][static_cast<std::size_t>(i)];
    EXPECT_EQ(row["reason"], rows[i].reason()) << i;
    EXPECT_EQ(row["durable"], rows[i].durable()) << i;
    EXPECT_EQ(row["cause"], pb::ConditionSensingCause_Name(rows[i].cause())) << i;
  }
  EXPECT_EQ((*payload)["conditionSensing"][0]["kind"], "GEOFENCE");
  vantrel_ui_commands::testing::run(grpc_client::reset_grpc_client_cache());
}

struct Connection final : bridge::BridgeDelegate {
  void on_frame_json(std::string) override {}
  void on_connection_state(bool c) override { connected = c; }
  std::atomic<bool> connected{false};
};

TEST_F(CapabilitiesDaemon, AnAddOnConnectedThroughTheBridgeIsReportedUntilItLeaves) {
  const fs::path token_file = daemon.data_dir() / "browser-bridge.token";
  const fs::path sock = daemon.root()->path() / "run" / "vantrel" / "bridge.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(token_file) && fs::exists(sock); })) << daemon.output();
  EXPECT_EQ(protection().browsers_size(), 0);

  std::string token;
  std::getline(std::ifstream(token_file), token);
  vantrel_runtime::Runtime runtime({.name = "caps-addon", .worker_threads = 1, .blocking_threads = 1});
  bridge::BridgeConfig config;
  config.uds = sock;
  config.token.value = bridge::BridgeToken::Given{token};
  auto connection = std::make_shared<Connection>();
  auto session = bridge::BridgeSession::start(runtime.executor(), config, connection);
  ASSERT_TRUE(eventually([&] { return connection->connected.load(); })) << daemon.output();
  session.send_json(
      R"({"msgType":"sync","browserKey":"firefox","knownEpoch":0,"incognitoAccessAllowed":true})");

  pb::BrowserProtectionEntry seen;
  ASSERT_TRUE(eventually([&] {
    auto r = protection();
    if (r.browsers_size() != 1 || !r.browsers(0).incognito_access_known()) return false;
    seen = r.browsers(0);
    return true;
  })) << daemon.output();
  EXPECT_EQ(seen.family(), "firefox");
  EXPECT_EQ(seen.install_id(), "");  // a client that reports no install: the family-wide key
  EXPECT_TRUE(seen.addon_connected());
  EXPECT_TRUE(seen.incognito_access_allowed());
  EXPECT_FALSE(seen.stale());

  // The daemon sees a cancelled call at once, or at its next write to the session (its heartbeat,
  // every 10 s) at the latest.
  session.shutdown();
  ASSERT_TRUE(eventually(
      [&] {
        auto r = protection();
        return r.browsers_size() == 1 && !r.browsers(0).addon_connected();
      },
      1500))
      << daemon.output();
  auto r = protection();
  EXPECT_FALSE(r.browsers(0).incognito_access_known());
  EXPECT_TRUE(r.browsers(0).stale());
  EXPECT_TRUE(eventually([&] { return session.finished(); }));
  runtime.shutdown();
}

TEST_F(CapabilitiesDaemon, AddOnSetupNeedsNoWindowAndAccessibilityIsTrusted) {
  pb::BeginAddonInstallRequest q;
  q.set_family("chrome");
  pb::BeginAddonInstallResponse install;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->BeginAddonInstall(&ctx, q, &install).ok());
  }
  EXPECT_TRUE(install.not_needed());
  EXPECT_FALSE(install.granted());
  pb::RequestAccessibilityPermissionResponse trust;
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->RequestAccessibilityPermission(&ctx, {}, &trust).ok());
  EXPECT_TRUE(trust.trusted());
}

}  // namespace
}  // namespace vantrel_tests
