// The daemon's one connection to the root helper (`vantrel-privileged-server`, PrivilegedService on
// loopback, TLS with client certificates), and the shape of every call made through it.
//
//   auto& channel = privileged_client::helper();             // the process-wide cache
//   pb::RestoreAllResponse answer;
//   auto got = co_await channel.call("RestoreAll", privileged_client::path("RestoreAll"), request, answer);
//   if (!got) VLOG_WARN(..., {"error", got.error().message()});   // a HelperError (telemetry_glue.h)
//
// A `HelperChannel` caches one ready gRPC channel. `get()` connects when the cache is empty, with
// settings read anew at every connect:
//   - the address: `ChannelSettings::address`, else VANTREL_PRIVILEGED_GRPC_ADDR exactly as set, else
//     "https://127.0.0.1:50053" ("https" uses TLS, "http" a clear-text stream; no port means 443);
//   - the server name: `grpc_tls_domain_name` of the address ("127.0.0.1" is verified as "localhost");
//   - the material: the client's share of the provisioned set (`mtls_provision::load_client`): the
//     authority is the only trust anchor, "client.crt"/"client.key" the identity.
// A connect first makes a TCP connection of its own to the address (the pre-flight), so a refused or
// unanswered port is told apart from a failed TLS handshake; then the gRPC channel must become ready
// within what is left of the connect limit (5 s for both steps together). Failures, as HelperError
// kinds: "connect_enoent"/"connect_eacces" (material unreadable), "connect" (address not a URI, or no
// I/O cause), "connect_refused", "connect_timeout" (also a handshake that never completes),
// "connect_tls" (handshake or certificate refused, or the TLS settings refused).
//
// Every call has a deadline (5 s; "deadline_exceeded"). Every failed call, whatever its status, empties
// the cache before the caller sees the error, so the next call reconnects with fresh settings. There is
// no background reconnect, expiry or health probe. Calls are uncompressed; the channel carries the
// trace and diagnostics-relay layers; answers are decoded with the strict message decoder.
//
// Threads: all operations are coroutines for the daemon's runtime (they must run on a strand, as
// TaskSet tasks and block_on do) and may be used from many tasks at once. The cache's mutex is held for
// the whole of a connect: concurrent `get`s queue behind it and share its channel; when it fails each
// queued `get` tries again on its own.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/executor/telemetry_glue.h"
#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/async_mutex.h"

namespace vantrel_daemon_executor::privileged_client {

using telemetry_glue::HelperError;
using telemetry_glue::HelperResult;

inline constexpr std::string_view kTarget = "vantrel_daemon_executor::privileged_client";
inline constexpr std::string_view kAddressVariable = "VANTREL_PRIVILEGED_GRPC_ADDR";
inline constexpr std::string_view kDefaultAddress = "https://127.0.0.1:50053";

// "/vantrel_daemon_protobuf.PrivilegedService/<method>".
std::string path(std::string_view method);

struct ChannelSettings {
  // The helper's address; nothing: the environment variable, else the default.
  std::optional<std::string> address;
  // The certificate material; default: `mtls_provision::load_client`.
  std::function<vantrel_runtime::Result<vantrel_daemon_shared::mtls_provision::MtlsMaterial>()> load_material;
  // The TCP connect and the TLS handshake together.
  std::chrono::milliseconds connect_limit{5000};
  // Every call made through the channel.
  std::chrono::milliseconds call_deadline{5000};
};

// The address in force: `settings.address`, else VANTREL_PRIVILEGED_GRPC_ADDR when set and valid
// UTF-8, else the default.
std::string helper_address(const ChannelSettings& settings);

// The TLS server name of an address: leading "https://" then "http://" removed, the part before the
// first "/", without a ":port" suffix; "127.0.0.1" becomes "localhost". An IPv6 literal keeps its
// brackets.
std::string grpc_tls_domain_name(std::string_view address);

// An address taken apart. Host without brackets; port 443 when the text names none.
struct HelperAddress {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
};
// The URI's error text on failure (the caller prefixes "invalid privileged gRPC address: ").
vantrel_runtime::Result<HelperAddress> parse_address(std::string_view address);

// What the cache holds: a channel that was ready when it was made, and the deadline of its calls.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::milliseconds call_deadline{5000};
};

// Builds and connects a new channel from `settings` (the steps above).
asio::awaitable<HelperResult<Connection>> init_channel(ChannelSettings settings);

// Connects a TCP stream to host:port within `limit`, tries every resolved address in order, sets
// TCP_NODELAY. Gives the address that answered ("ipv4:a.b.c.d:p" / "ipv6:[..]:p", gRPC's form), or the
// cause chain of the failure (refused, timed out, unresolvable).
asio::awaitable<std::expected<std::string, telemetry_glue::CauseChain>> tcp_connect(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

// What the last exchange with the helper showed. Reached: it answered, whatever it answered (a
// refusal is an answer). Unreachable: no connection, or the call found nobody there (UNAVAILABLE, or
// no answer within the deadline), with the error's text. Unknown before the first exchange.
struct HelperContact {
  enum class State { Unknown, Reached, Unreachable };
  State state = State::Unknown;
  std::string error;  // set when Unreachable
};

class HelperChannel {
 public:
  using Initialiser = std::function<asio::awaitable<HelperResult<Connection>>()>;

  explicit HelperChannel(ChannelSettings settings = {});
  HelperChannel(const HelperChannel&) = delete;
  HelperChannel& operator=(const HelperChannel&) = delete;

  // The cached connection, or a new one from `init` (default: `init_channel` of the settings).
  asio::awaitable<HelperResult<Connection>> get(Initialiser init);
  asio::awaitable<HelperResult<Connection>> get();
  // Empties the cache.
  asio::awaitable<void> forget();

  // The outcome of one call made on a connection from `get`: the status passes through when OK;
  // otherwise the cache is emptied and the error is `HelperError::rpc(name, status)`.
  asio::awaitable<HelperResult<void>> reply(std::string_view name, const grpc::Status& status);

  // get, one unary call on `path` with `request`, its answer decoded into `response`, then reply.
  asio::awaitable<HelperResult<void>> call(std::string_view name, std::string path,
                                           const google::protobuf::Message& request,
                                           google::protobuf::Message& response);

  // Whether a connection is cached and gRPC reports it ready; a look that neither waits nor connects.
  // Any thread.
  bool ready() const;

  // How many connects succeeded since this channel was made (for tests and diagnostics).
  std::uint64_t connects() const { return connects_.load(); }

  // The outcome of the latest connect or call; any thread.
  HelperContact contact() const;

 private:
  void note_contact(HelperContact::State state, std::string error = {});

  ChannelSettings settings_;
  vantrel_runtime::AsyncMutex mutex_;
  std::optional<Connection> slot_;  // guarded by mutex_
  std::atomic<std::uint64_t> connects_{0};
  mutable std::mutex contact_mutex_;
  HelperContact contact_;                  // guarded by contact_mutex_
  std::shared_ptr<grpc::Channel> cached_;  // slot_'s channel, for ready(); guarded by contact_mutex_
};

// One unary call on `connection`: the request encoded, the answer decoded strictly into `response`.
// A channel already failed or shut down ends with UNAVAILABLE and nothing is sent; OK without a message
// is INTERNAL "Missing response message."; an undecodable answer is INTERNAL with the decoder's text.
asio::awaitable<grpc::Status> unary(const Connection& connection, std::string path,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message& response);

// gRPC runs callback calls and callback servers on one process-wide completion queue when its poller
// cannot run them itself, and shuts that queue down when its last user goes; a channel dropped while
// another is being made (a forget and the reconnect after it, a server stopped and started) can race
// that shutdown inside gRPC and abort the process. One channel that lives as long as the process keeps
// the queue up. Called by every connect; callable from anywhere, any number of times.
void hold_callback_queue();

// The process-wide channel to the root helper, made empty on first use with the default settings.
HelperChannel& helper();

}  // namespace vantrel_daemon_executor::privileged_client
