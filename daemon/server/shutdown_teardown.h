// The way out after a stop signal, once serving has stopped. While a profile lock holds enforcement
// everything stays with the root helper (after one last lock-held heartbeat when the helper was told of
// the lock). Otherwise enforcement is torn down: the executor's blocks cleared, the resolvers handed
// back to their saved servers (control DNS stays on for the next start), the helper's DNS policy
// cleared and its kill switch lowered. A failed step is logged and the next one follows. Beside the
// recording executor, which enforces nothing, nothing is sent to the helper at all: a helper on this
// machine holds another daemon's enforcement, not this one's.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "daemon/server/helper/control_dns.h"
#include "daemon/server/helper/privileged_calls.h"

namespace vantrel_daemon_server::shutdown_teardown {

struct Deps {
  // Asked once: whether a profile lock holds enforcement (the backend, under its read lock).
  std::function<bool()> enforcement_lock_held;
  // The executor's teardown (the backend, under its read lock).
  std::function<void()> teardown_enforcement;
  std::shared_ptr<privileged_calls::PrivilegedCalls> helper;
  control_dns::ControlDns* control_dns = nullptr;
  // The daemon runs the recording executor: the helper is never called.
  bool recording_executor = false;
};

// Runs once per process.
asio::awaitable<void> teardown_on_shutdown(Deps deps);

}  // namespace vantrel_daemon_server::shutdown_teardown
