// The daemon's start-up and serving: claim the socket before anything can fail on a second
// instance, build the executor and the server (loading every store), reconcile enforcement, and
// serve ProfileService until a stop signal; then stop serving at once and tear down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/server/partners/partner_approval.h"
#include "platform/boot_clock/boot_clock.h"
#include "platform/wifi/wifi_reader.h"
#include "shared/process_start/process_start.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_server {

// VANTREL_DAEMON_EXECUTOR: "test" (any ASCII case) selects the recording test executor; "real" or
// unset the system's; any other value warns and means "real".
bool use_test_executor();

// The start step of the daemon's process: everything up to serving. An error ends the process
// with status 1 after the line "VantrelDaemon server exited with error".
vantrel_runtime::Result<void> run_server(vantrel_process_start::Process& process);
// What a test daemon puts in place of the daemon's own parts; the daemon's own where empty. A
// daemon on a test clock gives the boot clock its locks are reckoned on, so that moving its wall
// clock is time passing (this machine's when empty).
struct ServerHooks {
  std::shared_ptr<PartnerApprovalVerifier> partner_verifier;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> sync_tokens;
  std::optional<std::chrono::nanoseconds> cloud_direct_bound;  // the 30 s of direct cloud calls
  std::function<std::optional<vantrel_platform::boot_clock::BootReading>()> boot_clock;
  // The Wi-Fi surroundings and the network sensing window (the server's defaults when unset).
  std::shared_ptr<vantrel_platform::wifi::WifiReader> wifi;
  std::optional<std::chrono::milliseconds> network_window;
  // How often a geofence leaf reads its place (60 s when unset).
  std::optional<std::chrono::milliseconds> geofence_poll;
  // Called once the socket serves, before the start-up's store writes (nothing when unset).
  std::function<void()> on_serving;
};
vantrel_runtime::Result<void> run_server_with(vantrel_process_start::Process& process, ServerHooks hooks);

}  // namespace vantrel_daemon_server
