// The daemon's four long-lived place tasks, started once at start-up:
//   - the beacon lease: every 10 s, leases the location agent a beacon only the user's devices
//     recognise (renewed every 60 s, valid 150 s) while a profile wants a place, withdraws it after;
//   - the push stream: holds the agent's WatchPushes open and hands every push to the proximity sink;
//   - the relay publisher: every 30 s, tells the user's other devices whether this machine wants a fix;
//   - the relay listener: while a place is wanted, follows the cloud's signal stream and hands every
//     sealed relay to the relay sink.
// None of them reaches a user; every failure is logged and retried on the task's own rhythm.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "daemon/backend/sensing/ble_proximity.h"
#include "daemon/backend/sensing/remote_leaf.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"
#include "sync/auth.h"

namespace vantrel_daemon_server::place_tasks {

struct Env {
  vantrel_runtime::Clock* clock = nullptr;
  vantrel_runtime::TaskSet* tasks = nullptr;
  asio::any_io_executor blocking;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens;
  std::string device_id;  // this device's sync device id
};

// Starts the four tasks (nothing without a clock, a task set or the borrow inbox).
void spawn(Env env);

// The relay tasks over their seams (tests drive them with a fake clock).
using PushFixWanted = std::function<asio::awaitable<std::expected<void, std::string>>(bool wanted)>;
asio::awaitable<void> relay_publisher(vantrel_runtime::Clock& clock, PushFixWanted push,
                                      std::function<bool()> wanted, std::function<double()> jitter);
asio::awaitable<void> relay_listener(vantrel_runtime::Clock& clock,
                                     vantrel_daemon_backend::remote_leaf::Subscribe subscribe,
                                     std::function<bool()> wanted,
                                     std::shared_ptr<vantrel_daemon_backend::ble_proximity::RelaySink> sink,
                                     std::function<double()> jitter);
// The listener's wait after a subscription ended or failed: 2.5 to 5 s, or the server's hint (up to
// 60 s) when it gave one.
vantrel_runtime::SteadyDuration listener_backoff(std::optional<vantrel_runtime::SteadyDuration> hint,
                                                 double j);

}  // namespace vantrel_daemon_server::place_tasks
