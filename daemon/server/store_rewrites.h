// Store rewrites: after a failed save the backend raises its store-behind signal, and this task
// writes the stores that are behind again after 1, 2, 4, 8, 16 and 32 s and then every 60 s, until
// every one is on disk; then it logs so at info level (with the attempts it took) and waits for the
// next signal. A signal raised meanwhile stays pending and starts the next catch-up.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"

namespace vantrel_daemon_server::store_rewrites {

// One rewrite of the stores behind: true when every one is on disk again; none when the backend is
// gone, which ends the task.
using Rewrite = std::function<std::optional<bool>()>;

asio::awaitable<void> keep_rewriting_stores_behind(Rewrite rewrite,
                                                   std::shared_ptr<vantrel_runtime::Notify> signal,
                                                   vantrel_runtime::Clock& clock);

}  // namespace vantrel_daemon_server::store_rewrites
