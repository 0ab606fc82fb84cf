// PrivilegedCalls over the daemon's one channel to the root helper (`privileged_client::helper()`, the
// channel the executor's pushes and heartbeat use): a failed call empties it, so the next reconnects.
#pragma once

#include <functional>
#include <memory>

#include "daemon/server/helper/privileged_calls.h"

namespace vantrel_daemon_server::privileged_peer_calls {

// `lock_held` is the server's own lock statement; a Ping carries a lock when it or the executor's lock
// statement says one is held (a Ping saying "no lock" while one holds would let the helper's watchdog
// release enforcement once the daemon goes quiet). Pings take the executor's ping turn, so they never
// overlap the heartbeat's.
std::shared_ptr<privileged_calls::PrivilegedCalls> make_helper_calls(std::function<bool()> lock_held);

}  // namespace vantrel_daemon_server::privileged_peer_calls
