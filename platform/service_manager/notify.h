// The readiness and keep-alive messages a notify service sends its manager: one datagram of
// "KEY=VALUE" lines to the socket named by NOTIFY_SOCKET ("@" at its start names an abstract socket).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vantrel_platform::service_manager {

// Sends `state` (e.g. "READY=1", "WATCHDOG=1"); false when there is no manager to tell or the send
// failed. Never blocks.
bool notify_manager(std::string_view state);

// The keep-alive period the manager expects of this process: WATCHDOG_USEC when it is set, positive
// and (when WATCHDOG_PID is set) meant for this process; nothing otherwise.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace vantrel_platform::service_manager
