// The calls to the root helper that control DNS and the shutdown teardown make, behind one small
// interface so that both can be tested against a scripted helper.
//
// Every call is a coroutine for the daemon's runtime that ends when the helper answers (or the call
// fails); none blocks a runtime thread. A failure is a helper error whose text is its detail alone: a
// connection that cannot be made, a failed call, or a reply whose `ok`/`running` flag is false (its message,
// or the method's fallback text).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "shared/runtime/error.h"

namespace vantrel_daemon_server::privileged_calls {

// Fallback texts of replies that refuse without a message.
inline constexpr std::string_view kEnsureDnsProxyRefused = "privileged DNS proxy not running";
inline constexpr std::string_view kFlushRefused = "FlushSystemDnsCache rejected";
inline constexpr std::string_view kClearDnsPolicyRefused = "ClearDnsPolicy rejected";
inline constexpr std::string_view kUnblockInternetRefused = "UnblockInternet rejected";

class PrivilegedCalls {
 public:
  virtual ~PrivilegedCalls() = default;
  virtual asio::awaitable<vantrel_runtime::Result<void>> ensure_dns_proxy() = 0;
  virtual asio::awaitable<vantrel_runtime::Result<void>> flush_system_dns_cache() = 0;
  // `ok` false is a refusal like the other pushes' (a helper that could not clear its policy has not
  // cleared it).
  virtual asio::awaitable<vantrel_runtime::Result<void>> clear_dns_policy() = 0;
  virtual asio::awaitable<vantrel_runtime::Result<void>> unblock_internet() = 0;
  // A Ping carrying the lock statement, in its ping turn; the answering helper's instance id.
  virtual asio::awaitable<vantrel_runtime::Result<std::string>> ping_for_instance_id() = 0;
  // True only while the lock statement says that a profile lock is held.
  virtual bool lock_held() = 0;
};

}  // namespace vantrel_daemon_server::privileged_calls
