// The daemon's BrowserBridge service: the listeners (the per-user Unix socket, 0600, and loopback
// TCP, both feeding one gRPC server from our own accept loops), the token check of every Channel
// call, and one session task per admitted call.
//
// The plaintext TCP listener only ever listens on loopback: VANTREL_BROWSER_BRIDGE_ADDR must name a
// loopback address, and any other value is refused (logged) in favour of the default.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/browser_bridge/host_facts.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/runtime/random.h"
#include "shared/runtime/task_set.h"

namespace grpc {
class Server;
}

namespace vantrel_daemon_browser_bridge::service {

inline constexpr std::string_view kDefaultTcpAddr = "127.0.0.1:50052";
inline constexpr int kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kRefusedTokenMessage = "invalid or missing bridge token";
// The bridge connections carried at once (ours): a few per browser in use, and the load the bridge
// is tested with. They run through a relay of the bridge's own, as the daemon's socket's do (capped,
// an idle one making way for a new one, frames and unread answers timed).
inline constexpr std::size_t kMaxBridgeConnections = 256;

// The bridge relay's cap under a soft descriptor limit of `limit`: kMaxBridgeConnections while their
// descriptors fit beside the main socket's relay and its reserve, fewer where they do not, and never
// fewer than one relay of the main socket's would carry under that limit.
std::size_t bridge_connections_for(std::uint64_t limit);

// The TCP address to listen on: VANTREL_BROWSER_BRIDGE_ADDR when it is a loopback "host:port" (an IPv4
// or bracketed IPv6 literal, or a name that resolves to loopback addresses only), else the default.
std::string browser_bridge_addr_from_env();
// The same rule for one value; none when it must be refused.
std::optional<std::string> loopback_addr_or_none(std::string_view value);

// The process-wide instance id of this daemon's bridge, minted on first use.
std::uint64_t daemon_instance_id();
// Asks every session serving `browser_key` to open its extension settings; returns how many
// sessions were subscribed (all of them, whatever browser they serve).
std::size_t request_extension_settings(std::string_view browser_key);

struct ServiceConfig {
  std::optional<std::string> token;  // none: every call is refused
  std::shared_ptr<host_facts::SessionContext> context;
  vantrel_runtime::Clock* clock = nullptr;
  std::uint64_t instance_id = 0;  // 0: daemon_instance_id()
};

// The running bridge. Stopping (or destroying) it stops accepting, shuts the server down at once and
// aborts the sessions.
class BrowserBridgeServer {
 public:
  // Builds the gRPC server and starts the Unix listener on `socket_path` (when given) and the TCP
  // listener on `tcp_addr` (when given). A listener that cannot be bound is logged and left out;
  // the result fails only when neither runs.
  static vantrel_runtime::Result<std::unique_ptr<BrowserBridgeServer>> start(
      ServiceConfig config, asio::any_io_executor executor, std::optional<std::filesystem::path> socket_path,
      std::optional<std::string> tcp_addr);
  ~BrowserBridgeServer();
  BrowserBridgeServer(const BrowserBridgeServer&) = delete;
  BrowserBridgeServer& operator=(const BrowserBridgeServer&) = delete;

  void stop();
  // The bound TCP port (0 without a TCP listener).
  int tcp_port() const;
  // The connections both listeners carry at once, together.
  std::size_t max_connections() const;
  std::uint64_t sessions_started() const;
  std::size_t live_sessions() const;

  struct Impl;

 private:
  explicit BrowserBridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The daemon's start of the bridge: the token from the token file (made when missing), the socket
// path and the loopback TCP address from the environment, the process-wide icon store.
vantrel_runtime::Result<std::unique_ptr<BrowserBridgeServer>> spawn_browser_bridge(
    std::shared_ptr<host_facts::SessionContext> context, asio::any_io_executor executor,
    vantrel_runtime::Clock& clock, vantrel_runtime::RandomSource& random);

}  // namespace vantrel_daemon_browser_bridge::service
