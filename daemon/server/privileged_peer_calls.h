// PrivilegedCalls over one cached mutual-TLS channel to the root helper, made with the daemon's peer
// call shape: created on first use (address from VANTREL_PRIVILEGED_GRPC_ADDR, "https://127.0.0.1:50053"
// when unset), dropped after any failed call so that the next one reconnects.
#pragma once

#include <functional>
#include <memory>

#include "daemon/server/privileged_calls.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_server::privileged_peer_calls {

// The calls block on the channel, so they run on `runtime`'s blocking pool. `lock_held` is the lock
// statement every Ping carries: a Ping saying "no lock" while one holds would let the helper's watchdog
// release enforcement once the daemon goes quiet.
std::shared_ptr<privileged_calls::PrivilegedCalls> make_helper_calls(vantrel_runtime::Runtime* runtime,
                                                                     std::function<bool()> lock_held);

}  // namespace vantrel_daemon_server::privileged_peer_calls
