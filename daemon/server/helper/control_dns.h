// The daemon's control DNS: the one ControlDnsState it keeps (loaded from control_dns.json), the
// GetControlDns/SetControlDns bodies, the start-up re-application, the 60 s re-assertion and the
// hand-back at shutdown.
//
// Changes are serialised: a switch, a re-assertion run, the start-up step and the hand-back each hold
// one asynchronous mutex for their whole run, so the resolvers and the backup always end as the last
// accepted change describes. The hand-back closes the slot first: a re-assertion or a switch that
// comes after it does nothing, so an unlocked exit leaves the resolvers on their saved servers.
// The state itself sits behind a plain mutex held only to copy or replace it, so GetControlDns never
// waits for a change in progress.
#pragma once

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "daemon/executor/control_dns/resolver_takeover.h"
#include "daemon/server/helper/privileged_calls.h"
#include "platform/resolver/resolver_control.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_server::control_dns {

using vantrel_daemon_executor::control_dns::ControlDnsState;

inline constexpr std::chrono::seconds kReassertionPeriod{60};
inline constexpr std::string_view kLockedRefusal =
    "A profile is locked, so control DNS cannot be switched off until it is unlocked: switching it off "
    "would let lookups bypass DNS blocking.";
inline constexpr std::string_view kShuttingDown = "the daemon is shutting down; control DNS is left as it is";

struct Deps {
  vantrel_runtime::Runtime* runtime = nullptr;  // its blocking pool runs the resolver tools
  std::shared_ptr<vantrel_platform::resolver::ResolverControl> resolver;
  std::shared_ptr<privileged_calls::PrivilegedCalls> helper;
  // Persists the state (control_dns.json); an error is reported, never thrown.
  std::function<vantrel_runtime::Result<void>(const ControlDnsState&)> save;
  // True while a profile's lock or committed session restricts it now.
  std::function<bool()> profile_locked;
};

class ControlDns {
 public:
  ControlDns(Deps deps, ControlDnsState loaded);
  ControlDns(const ControlDns&) = delete;
  ControlDns& operator=(const ControlDns&) = delete;

  // From memory; never waits and never calls the helper.
  bool enabled() const;
  ControlDnsState state() const;

  // The SetControlDns body: the state after the call, or FAILED_PRECONDITION with the reason.
  asio::awaitable<std::expected<bool, grpc::Status>> set_enabled(bool wanted);

  // While enabled: the helper's proxy checked, then every service pointed at it again.
  asio::awaitable<void> reapply_on_startup();

  // One re-assertion run (nothing while off, closed, or while the helper does not answer a ping).
  asio::awaitable<void> reassert_control_dns();

  // Until the hand-back: a run at once, then one every 60 s on `clock` (a late tick is not made up).
  static asio::awaitable<void> keep_reasserting(std::shared_ptr<ControlDns> self,
                                                vantrel_runtime::Clock& clock);

  // Shutdown's hand-back: closes the slot, waits for a change in progress, and while enabled gives
  // every saved service its servers back. The state and control_dns.json stay switched on.
  asio::awaitable<void> hand_back_on_shutdown();

 private:
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F fn);
  void replace(ControlDnsState next);
  void persist_or_log(const ControlDnsState& next, std::string_view what);

  Deps deps_;
  mutable std::mutex slot_mu_;
  ControlDnsState slot_;
  vantrel_runtime::AsyncMutex changes_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel_daemon_server::control_dns
