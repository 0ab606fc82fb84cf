// The daemon's start-up and serving: claim the socket before anything can fail on a second
// instance, build the executor and the server (loading every store), reconcile enforcement, and
// serve ProfileService until a stop signal; then stop serving at once and tear down.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "daemon/server/partner_approval.h"
#include "platform/boot_clock/boot_clock.h"
#include "shared/process_start/process_start.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_server {

// VANTREL_DAEMON_EXECUTOR: "test" (any ASCII case) selects the recording test executor; "real" or
// unset the system's; any other value warns and means "real".
bool use_test_executor();

// The start step of the daemon's process: everything up to serving. An error ends the process
// with status 1 after the line "VantrelDaemon server exited with error".
vantrel_runtime::Result<void> run_server(vantrel_process_start::Process& process);
// The same with the partner-approval verifier given (test daemons); the daemon's own when null. A
// daemon on a test clock gives the boot clock its locks are reckoned on, so that moving its wall
// clock is time passing; this machine's when null.
vantrel_runtime::Result<void> run_server_with(
    vantrel_process_start::Process& process, std::shared_ptr<PartnerApprovalVerifier> partner_verifier,
    std::function<std::optional<vantrel_platform::boot_clock::BootReading>()> boot_clock = nullptr);

}  // namespace vantrel_daemon_server
