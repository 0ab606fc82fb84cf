// A fixture for the command library against the real daemon: a temporary instance started from
// the built vantrel-daemon-server, the client pointed at its socket, the daemon-backed commands
// registered on a dispatcher with a recording emitter, and a second client of the same daemon.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/daemon/daemon_process.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands::testing {

class RealDaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test_runtime();
    ASSERT_TRUE(daemon.start()) << daemon.output();
    ::setenv("VANTREL_DAEMON_SOCK", daemon.socket_path().c_str(), 1);
    ::unsetenv("GRPC_SERVER_ADDRESS");
    run(grpc_client::reset_grpc_client_cache());
    auto bodies = std::make_shared<CommandBodies>();
    uicmd::register_daemon_commands(*bodies, std::make_shared<SignedOutCtx>(emitter), emitter);
    dispatcher = std::make_unique<Dispatcher>(test_runtime().executor(), bodies);
  }
  void TearDown() override {
    tasks::abort_background_tasks();
    tasks::wait_background_idle(std::chrono::seconds(10));
    run(grpc_client::reset_grpc_client_cache());
    if (daemon.running()) daemon.terminate();
  }

  Answer invoke(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return testing::invoke(*dispatcher, std::move(name), std::move(args));
  }

  // Waits (up to ten seconds) until an event satisfies `match`.
  bool wait_event(const std::function<bool(const Event&)>& match) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& e : emitter->events())
        if (match(e)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool activation_seen(const std::string& id, bool enabled) {
    return wait_event([&](const Event& e) {
      return e.name == "profile-activation-changed" && e.payload["profile_id"] == id &&
             e.payload["enabled"] == enabled;
    });
  }

  vantrel_tests::DaemonProcess daemon;
  // Another client of the daemon, as another device or a second window would be.
  std::unique_ptr<vantrel_daemon_protobuf::ProfileService::Stub> other = daemon.client();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace vantrel_ui_commands::testing
