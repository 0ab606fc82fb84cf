// The remote-leaf source the daemon installs: each remote leaf follows the cloud's WatchSignals
// stream with the sync token the daemon holds; it is live exactly while a token is held.
#pragma once

#include <memory>
#include <string>

#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/remote_leaf.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"
#include "sync/auth.h"

namespace vantrel_daemon_server::remote_signals {

// One WatchSignals subscription with the token held now: its items, or the error text (with the
// server's retry hint marked). The stream's pump runs on `tasks` until the receiver lets go.
asio::awaitable<std::expected<vantrel_daemon_backend::remote_leaf::Subscription, std::string>> subscribe(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, vantrel_runtime::Clock* clock,
    vantrel_runtime::TaskSet* tasks);

vantrel_daemon_backend::SharedRemoteLeafSource make_source(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, vantrel_runtime::Clock& clock,
    vantrel_runtime::TaskSet& tasks, std::string device_id);

}  // namespace vantrel_daemon_server::remote_signals
