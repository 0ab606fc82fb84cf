#include "daemon/server/shutdown.h"

#include <csignal>

#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

asio::awaitable<void> CancellationToken::cancelled() const {
  auto rx = flag_->subscribe();
  while (!rx.borrow_and_update()) {
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<void> shutdown_watcher(CancellationToken token) {
  co_await vantrel_runtime::wait_for_signal({SIGTERM, SIGINT});
  VLOG_INFO("vantrel_daemon_server", "shutdown signal received, stopping gRPC server");
  token.cancel();
}

}  // namespace vantrel_daemon_server
