// The desktop application's client of the daemon's ProfileService: one cached connection for the
// whole process (the per-user Unix socket, or TCP with mutual TLS when GRPC_SERVER_ADDRESS is set),
// the common form of a daemon call with its fixed error texts, and the daemon's server streams read
// through a bounded channel fed by a tracked forwarding task.
//
// Every error of this module is a plain text the page may be shown as is:
//   - no connection: the connection text (format_ipc_connect_error / format_grpc_connect_error);
//   - a failed call: "gRPC error: " followed by the status display text (status_display).
// A call waits at most kCallLimit (on tasks::clock()) for the start of its reply; a stream's items,
// once it has started, have no time limit.
#pragma once

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile_service.pb.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/channel.h"
#include "shared/types/messages/codec.h"
#include "shared/types/messages/message_limits.h"

namespace vantrel_ui_commands::grpc_client {

// A result or the error text for the page.
template <class T>
using Outcome = std::expected<T, std::string>;

inline constexpr std::string_view kServicePath = "/vantrel_daemon_protobuf.ProfileService/";
inline constexpr std::chrono::seconds kCallLimit{5};
inline constexpr std::chrono::seconds kConnectLimit{5};
// The most one answer of the daemon may carry (the daemon sends no more): ListProfiles of the largest
// catalog a pull can bring fits.
inline constexpr int kMaxReplyBytes = static_cast<int>(vantrel_types::message_limits::kDaemonAnswerBytes);

// ---- Status display -------------------------------------------------------------------------------

// A failed call's status as the client received it: code, message and the reply's metadata other
// than the status fields, in the order received.
struct CallStatus {
  int code = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;

  static CallStatus of(int code, std::string message) { return CallStatus{code, std::move(message), {}}; }
};

// The fixed description of a gRPC code ("The operation was cancelled", ...); "Unknown error" for a
// number outside 0..16.
std::string_view code_description(int code);
// "status: '<description>'" [", self: \"<escaped message>\""] [", metadata: {\"k\": \"v\", ...}"].
std::string status_display(const CallStatus& status);
// "gRPC error: " + status_display.
std::string grpc_error_text(const CallStatus& status);

// ---- Connection and the client cache --------------------------------------------------------------

// A clone of the cached client: a cheap handle, every clone sharing one channel (one HTTP/2
// connection). The channel dials again by itself after a lost connection.
class DaemonClient {
 public:
  explicit DaemonClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// The only way code of the application obtains a daemon client: a clone of the cached one, or a new
// connection when the slot is empty (then the credential push cache is emptied, after the cache's
// lock is released). A failed connection leaves the slot empty and is returned as its text.
asio::awaitable<Outcome<DaemonClient>> get_client();
// Empties the slot, so the next get_client connects anew; clones handed out keep working.
asio::awaitable<void> reset_grpc_client_cache();

// Connections this process has made (tests: one connection for many concurrent first calls).
std::uint64_t connections_made();

// The TLS server name for a TCP address: schemes and path dropped, port dropped, 127.0.0.1 named
// "localhost".
std::string grpc_tls_domain_name(std::string_view address);
// The command that starts the daemon: the daemon beside this executable, else its bare name.
std::string daemon_start_command();
std::string format_ipc_connect_error(std::string_view path, std::string_view error);
std::string format_grpc_connect_error(std::string_view address, std::string_view error);

// ---- Calls ----------------------------------------------------------------------------------------

// One unary call of `method` ("GetProfile") with encoded `request`: the reply's bytes, or the status.
// The 5 s limit ends the call with Cancelled "Timeout expired"; an OK reply without a message is
// Internal "Missing response message.".
asio::awaitable<std::expected<std::string, CallStatus>> unary_bytes(const DaemonClient& client,
                                                                    std::string_view method,
                                                                    std::string request);

// A unary call in the common form: the decoded reply, or "gRPC error: ..." text.
template <class Reply>
asio::awaitable<Outcome<Reply>> call(const DaemonClient& client, std::string_view method,
                                     const google::protobuf::Message& request) {
  auto bytes = co_await unary_bytes(client, method, vantrel_types::protobuf_types::encode(request));
  if (!bytes) co_return std::unexpected(grpc_error_text(bytes.error()));
  auto reply = vantrel_types::protobuf_types::decode<Reply>(*bytes);
  if (!reply) co_return std::unexpected(grpc_error_text(CallStatus::of(13, reply.error().message)));
  co_return std::move(*reply);
}

// The same with the raw status kept, for the calls that tell codes apart.
template <class Reply>
asio::awaitable<std::expected<Reply, CallStatus>> call_status(const DaemonClient& client,
                                                              std::string_view method,
                                                              const google::protobuf::Message& request) {
  auto bytes = co_await unary_bytes(client, method, vantrel_types::protobuf_types::encode(request));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto reply = vantrel_types::protobuf_types::decode<Reply>(*bytes);
  if (!reply) co_return std::unexpected(CallStatus::of(13, reply.error().message));
  co_return std::move(*reply);
}

// get_client, then call: the shape of most daemon call functions.
template <class Reply>
asio::awaitable<Outcome<Reply>> daemon_call(std::string_view method,
                                            const google::protobuf::Message& request) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return co_await call<Reply>(*client, method, request);
}

// ---- Server streams -------------------------------------------------------------------------------

// One item of a daemon stream: a message, or the status the stream failed with. The stream ends
// (receive() gives nothing) after a failure or when the daemon ends it.
template <class Item>
using StreamItem = std::expected<Item, CallStatus>;
template <class Item>
using DaemonStream = vantrel_runtime::ChannelReceiver<StreamItem<Item>>;

// The items of a stream still encoded. Internal: the typed form is open_stream below.
using RawItem = std::expected<std::string, CallStatus>;
// Opens `method`'s stream and waits (kCallLimit) for its reply headers; then a tracked forwarding
// task named `task_name` feeds the items into a channel of 16 (waiting while it is full) until the
// stream ends or the reading side is dropped. Dropping the reader cancels the daemon stream at the
// forwarder's next item.
struct RawStream {
  vantrel_runtime::ChannelReceiver<RawItem> items;
  // Cancels the daemon stream when the last reader drops it, so a watch that is stopped closes its
  // stream at once rather than at the daemon's next item.
  std::shared_ptr<void> cancel_on_drop;
};
asio::awaitable<Outcome<RawStream>> open_raw_stream(const DaemonClient& client, std::string_view method,
                                                    std::string request, std::string task_name);

// Decodes one raw item.
template <class Item>
StreamItem<Item> decode_item(RawItem raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto item = vantrel_types::protobuf_types::decode<Item>(*raw);
  if (!item) return std::unexpected(CallStatus::of(13, item.error().message));
  return std::move(*item);
}

// A typed reader over a raw stream.
template <class Item>
class TypedStream {
 public:
  explicit TypedStream(RawStream raw) : raw_(std::move(raw)) {}
  // The next item, or nothing at the end of the stream.
  asio::awaitable<std::optional<StreamItem<Item>>> next() {
    auto raw = co_await raw_.items.receive();
    if (!raw) co_return std::nullopt;
    co_return decode_item<Item>(std::move(*raw));
  }

 private:
  RawStream raw_;
};

// get_client, then open the stream: the stream, or the connection text or "gRPC error: ..." text.
template <class Item>
asio::awaitable<Outcome<TypedStream<Item>>> open_stream(std::string_view method,
                                                        const google::protobuf::Message& request,
                                                        std::string task_name) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto raw = co_await open_raw_stream(*client, method, vantrel_types::protobuf_types::encode(request),
                                      std::move(task_name));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return TypedStream<Item>(std::move(*raw));
}

// ---- Credential push ------------------------------------------------------------------------------

// The JWT of the last push the daemon answered, or nothing. Memory only; never logged.
struct PushCache {
  vantrel_runtime::AsyncMutex mutex;
  std::optional<std::string> jwt;
};
PushCache& last_vantrel_jwt_pushed();
asio::awaitable<void> invalidate_vantrel_jwt_push_cache();

struct SyncCredentialHandOff {
  std::string jwt;
  std::string refresh_token;
  std::string oidc_issuer;
  std::string oidc_client_id;
  std::vector<std::string> oidc_scopes;
};

struct DaemonSyncToken {
  enum class Kind { Held, Rejected, NotHeld };
  Kind kind = Kind::NotHeld;
  std::string jwt;  // Held only: trimmed, never empty
  bool operator==(const DaemonSyncToken&) const = default;
};

// Every push (these three) runs under one process-wide asynchronous mutex held across the daemon
// call, so pushes reach the daemon one at a time in the order they were asked for: a sign-out
// (empty JWT) can never be overtaken by an older credential still on its way.
asio::awaitable<Outcome<void>> set_vantrel_sync_jwt(std::string jwt, bool background);
asio::awaitable<Outcome<void>> set_vantrel_sync_jwt_if_needed(std::string jwt);
asio::awaitable<Outcome<bool>> hand_off_vantrel_sync_credential(SyncCredentialHandOff hand_off,
                                                                bool background);
asio::awaitable<Outcome<DaemonSyncToken>> get_vantrel_sync_jwt_from_daemon();
DaemonSyncToken daemon_sync_token_from(const vantrel_daemon_protobuf::GetVantrelSyncJwtResponse& reply);

// ---- Activation ---------------------------------------------------------------------------------

asio::awaitable<Outcome<TypedStream<vantrel_daemon_protobuf::ActivationState>>> watch_activation(
    std::string profile_id);
// The first item of a fresh WatchActivation stream.
asio::awaitable<Outcome<vantrel_daemon_protobuf::ActivationState>> fetch_activation_snapshot(
    std::string profile_id);

}  // namespace vantrel_ui_commands::grpc_client
