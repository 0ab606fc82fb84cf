// The remote-leaf source the daemon installs: each remote leaf follows the cloud's WatchSignals
// stream with the sync token the daemon holds; it is live exactly while a token is held.
#pragma once

#include <memory>
#include <string>

#include "daemon/backend/condition_sensing.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"
#include "sync/auth.h"

namespace vantrel_daemon_server::remote_signals {

vantrel_daemon_backend::SharedRemoteLeafSource make_source(
    std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens, vantrel_runtime::Clock& clock,
    vantrel_runtime::TaskSet& tasks, std::string device_id);

}  // namespace vantrel_daemon_server::remote_signals
