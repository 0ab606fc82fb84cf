// vantrel-location-agent: serves LocationAgentService on this user's socket: the location from
// GeoClue, and the Bluetooth LE beacon through which the user's phone lends its fix (BlueZ). Runs
// until SIGTERM; the user unit the desktop app installs starts it.
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "location_agent/beacon_lease.h"
#include "location_agent/ble_peripheral/bluez_backend.h"
#include "location_agent/ble_peripheral/peripheral.h"
#include "location_agent/cli.h"
#include "location_agent/fix_service.h"
#include "location_agent/location/geoclue_reader.h"
#include "location_agent/push_stream.h"
#include "location_agent/serve.h"
#include "platform/dbus/dbus.h"
#include "shared/daemon_shared/consent.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/process_start/process_start.h"
#include "shared/types/telemetry/consent.h"
#include "shared/types/telemetry/log.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

namespace la = vantrel_location_agent;
constexpr std::string_view kTarget = "vantrel_location_agent";

// The system bus. Only the agent built for the tests may be pointed at another one.
std::string system_bus() {
#ifdef VANTREL_AGENT_TEST_BUS
  if (const char* bus = std::getenv("VANTREL_TEST_SYSTEM_BUS"); bus && *bus) return bus;
#endif
  return std::string(vantrel_platform::dbus::kSystemBusAddress);
}

std::filesystem::path bluetooth_main_conf() {
#ifdef VANTREL_AGENT_TEST_BUS
  if (const char* conf = std::getenv("VANTREL_TEST_BLUETOOTH_MAIN_CONF"); conf && *conf) return conf;
#endif
  return vantrel_daemon_shared::ble_beacon::kMainConf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto mode = la::cli::parse(args);
  if (!mode) {
    const auto e = la::cli::usage_error(mode.error().message);
    std::fputs(e.err.c_str(), stderr);
    return e.status;
  }
  if (auto shot = la::cli::answer_one_shot(*mode)) {
    std::fputs(shot->out.c_str(), stdout);
    std::fputs(shot->err.c_str(), stderr);
    return shot->status;
  }

  vantrel_process_start::ProcessSpec spec;
  spec.component = "location-agent";
  spec.version = std::string(la::cli::kVersion);
  spec.commit = VANTREL_COMMIT;
  spec.before_logging = [] {
    vantrel_types::telemetry::consent::gate_on_consent(
        vantrel_daemon_shared::error_reports_consent::marker_path(),
        vantrel_daemon_shared::diagnostics_consent::marker_path());
  };
  spec.runtime.name = "agent";
  spec.runtime.worker_threads = 1;  // every handler on one thread
  spec.runtime.blocking_threads = 1;
  spec.stop_signals = {SIGTERM};
  spec.failure_message = "vantrel-location-agent exited with error";
  spec.log_target = std::string(kTarget);

  std::shared_ptr<la::fix_service::FixService> service;
  std::unique_ptr<grpc::Service> grpc_service;
  std::unique_ptr<grpc::Server> server;
  return vantrel_process_start::run_process(
      spec, [&](vantrel_process_start::Process& p) -> vantrel_runtime::Result<void> {
        VLOG_INFO(kTarget, "vantrel-location-agent started", {"version", la::cli::agent_version()});
        const std::string bus = system_bus();
        auto sensor =
            std::make_shared<la::fix_service::Sensor>(la::location::geoclue_reader_factory(bus), p.clock());
        auto channel = std::make_shared<la::beacon_state::BeaconChannel>();
        la::ble_peripheral::BluezOptions bluez{bus, bluetooth_main_conf()};
        auto desk = std::make_shared<la::beacon_lease::BeaconDesk>(
            channel,
            la::ble_peripheral::thread_starter([bluez](std::shared_ptr<la::beacon_state::BeaconChannel> c) {
              return la::ble_peripheral::open_bluez(bluez, std::move(c));
            }));
        auto hub = std::make_shared<la::push_stream::PushHub>(channel);
        p.tasks().spawn("push-sweep",
                        [](std::shared_ptr<la::push_stream::PushHub> h, vantrel_runtime::Clock& clock)
                            -> asio::awaitable<void> { co_await h->sweep_forever(clock); }(hub, p.clock()));
        service = std::make_shared<la::fix_service::FixService>(sensor, la::cli::agent_version(), p.tasks());
        service->with_pushes(hub).with_beacon(desk);
        grpc_service = la::fix_service::make_grpc_service(service);
        grpc::ServerBuilder builder;
        builder.RegisterService(grpc_service.get());
        builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
        builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
        server = builder.BuildAndStart();
        if (!server) return vantrel_runtime::fail("the gRPC server did not start");
        p.tasks().spawn(
            "serve",
            la::serve::serve_forever(
                server.get(), vantrel_daemon_shared::daemon_ipc::location_agent_socket_path(), p.clock()));
        p.on_signal([](int) -> asio::awaitable<int> {
          VLOG_INFO(kTarget, "terminating on signal");
          co_return 0;
        });
        p.add_teardown("grpc", [&server] { server->Shutdown(std::chrono::system_clock::now()); });
        return {};
      });
}
