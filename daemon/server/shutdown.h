// The shutdown token and the watcher that cancels it on the first SIGTERM or SIGINT.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "shared/runtime/watch.h"

namespace vantrel_daemon_server {

// A one-way stop flag that wakes every waiter. Copies share one flag; once cancelled it stays so.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<vantrel_runtime::Watch<bool>>(false)) {}
  void cancel() const { flag_->send(true); }
  bool is_cancelled() const { return flag_->subscribe().borrow(); }
  // Completes once the token is cancelled (at once when it already is).
  asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<vantrel_runtime::Watch<bool>> flag_;
};

// Waits for SIGTERM or SIGINT, logs "shutdown signal received, stopping gRPC server" and cancels
// `token`. Runs as a task of the daemon's runtime.
asio::awaitable<void> shutdown_watcher(CancellationToken token);

}  // namespace vantrel_daemon_server
