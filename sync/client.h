// vantrel_sync::client: the cloud clients every cloud call of the system goes through.
//
//   auto client = vantrel_sync::client::connect(vantrel_sync::client::vantrel_sync_uri());
//   auto request = vantrel_sync::auth::apply_to_request(call::Request<pb::ListVaultEnrollmentsRequest>{},
//   *store); auto answer = co_await bounded(clock,
//   client->unary<pb::ListVaultEnrollmentsResponse>("ListVaultEnrollments",
//                                                                                    std::move(*request)));
//
// A client is a service's path prefix over the endpoint's cached channel (cloud_channels.h) wrapped
// in ShedRetry (load_shed/channel.h) with the cloud's policy of 8 s, 250 ms and 2 s; messages are at
// most 32 MiB each way (a pull answer up to 128 MiB) and are sent uncompressed. Every direct call is bounded
// by 30 s (`bounded`), pulls and pushes by 120 s; a bound that runs out cancels the call and every resend
// still waiting.
//
// Nothing here logs beyond the resend layer's own events; callers log and report.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/clock.h"
#include "shared/runtime/timer.h"
#include "shared/types/messages/message_limits.h"
#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/call.h"
#include "sync/cloud_channels.h"
#include "sync/cloud_endpoint.h"
#include "sync/grpc_call.h"
#include "sync/load_shed/channel.h"

namespace vantrel_sync::client {

namespace pb = ::vantrel_daemon_protobuf;
using Nanos = std::chrono::nanoseconds;

inline constexpr std::string_view kSyncService = "vantrel_daemon_protobuf.SyncService";
inline constexpr std::string_view kPartnerService = "vantrel_daemon_protobuf.PartnerService";
inline constexpr std::string_view kGroupService = "vantrel_daemon_protobuf.GroupService";
inline constexpr Nanos kDirectBound = std::chrono::seconds(30);
inline constexpr Nanos kSyncBound = std::chrono::seconds(120);
inline constexpr std::size_t kMaxMessageBytes = vantrel_types::message_limits::kCloudMessageBytes;
// A pull answer carries the whole catalog of an account (a fresh device pulls from revision 0) and
// cannot come in pieces, so PullChanges alone may receive this much; every other answer stays under
// kMaxMessageBytes. Pushes never let an account grow past what a pull can carry (push_writes.h).
inline constexpr std::size_t kMaxPullBytes = vantrel_types::message_limits::kPullAnswerBytes;

// What a cloud call takes from its surroundings. The defaults are the process's own; tests name a
// cache, a clock, a jitter or shorter bounds.
struct CallEnv {
  CloudChannels* channels = nullptr;        // cloud_channels() when null
  vantrel_runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<double()> jitter;           // load_shed::jitter when empty
  Nanos direct_bound = kDirectBound;
  Nanos sync_bound = kSyncBound;
  load_shed::RetryPolicy policy = load_shed::kCloudPolicy;

  CloudChannels& cache() const { return channels ? *channels : cloud_channels(); }
  vantrel_runtime::Clock& time() const { return clock ? *clock : load_shed::channel::system_clock(); }
};

// "no answer from vantrel_server within {whole seconds}s; gave up waiting".
std::string deadline_message(Nanos limit);

// One cloud service's client. Cheap to copy; copies share the channel.
class CloudClient {
 public:
  CloudClient(load_shed::channel::ShedRetry shed, std::string service)
      : shed_(std::move(shed)), service_(std::move(service)) {}

  // One unary call of `method` ("ListVaultEnrollments"): the answer with its initial metadata, or the
  // status (OK without a message is INTERNAL "Missing response message."). With a bound, the call and
  // every resend still waiting end when it passes, with DEADLINE_EXCEEDED and deadline_message (the
  // same end as `within` gives, without racing a second task against the call).
  template <class Resp, class Req>
  asio::awaitable<call::Outcome<call::Response<Resp>>> unary(
      std::string_view method, call::Request<Req> request, std::optional<Nanos> bound = std::nullopt) const {
    std::optional<load_shed::channel::Bound> limit;
    if (bound) limit = load_shed::channel::Bound{*bound, deadline_message(*bound)};
    auto attempt = co_await shed_.unary(path(method), grpc_call::serialise(request.message),
                                        std::move(request.metadata), std::move(limit));
    co_return grpc_call::decode_unary<Resp>(std::move(attempt));
  }

  // `unary` for the desktop application's frame, which first waits until the channel is ready to take
  // the request: when that fails (no connection to the server could be made, so nothing was sent),
  // the call ends with code UNKNOWN and "Service was not ready: " followed by the transport's text.
  // gRPC waits for the connection itself; the channel's state before and after tells the two apart.
  template <class Resp, class Req>
  asio::awaitable<call::Outcome<call::Response<Resp>>> unary_when_ready(
      std::string_view method, call::Request<Req> request, std::optional<Nanos> bound = std::nullopt) const {
    std::optional<load_shed::channel::Bound> limit;
    if (bound) limit = load_shed::channel::Bound{*bound, deadline_message(*bound)};
    const auto& channel = shed_.inner();
    const auto before = channel->GetState(true);
    auto attempt = co_await shed_.unary(path(method), grpc_call::serialise(request.message),
                                        std::move(request.metadata), std::move(limit));
    if (grpc_call::never_ready(attempt, before, channel->GetState(false)))
      attempt = grpc_call::not_ready(std::move(attempt));
    co_return grpc_call::decode_unary<Resp>(std::move(attempt));
  }

  // Opens a server stream of `method`; completes when the stream is open (the answer's headers came)
  // or refused.
  template <class Item, class Req>
  asio::awaitable<call::Outcome<grpc_call::ServerStream<Item>>> server_stream(
      std::string_view method, call::Request<Req> request) const {
    auto opening = co_await shed_.open_stream(path(method), grpc_call::serialise(request.message),
                                              std::move(request.metadata));
    if (!opening.stream) co_return std::unexpected(std::move(opening.failure.status));
    co_return grpc_call::ServerStream<Item>(std::move(*opening.stream));
  }

  std::string path(std::string_view method) const { return "/" + service_ + "/" + std::string(method); }
  const load_shed::channel::ShedRetry& shed() const { return shed_; }

 private:
  load_shed::channel::ShedRetry shed_;
  std::string service_;
};

// A client of `service` for `endpoint`, or "<label>: " and the cache's error text (no channel made).
std::expected<CloudClient, std::string> connect_service(std::string_view service, std::string_view endpoint,
                                                        std::string_view label, const CallEnv& env);
// The SyncService client: "connect vantrel_server sync: {error}" on failure. Sends nothing.
std::expected<CloudClient, std::string> connect(std::string_view endpoint, const CallEnv& env = {});

// The call's result, or DEADLINE_EXCEEDED with deadline_message when `limit` passes first on
// `clock`; the call is then cancelled. For a stream it bounds only the opening.
namespace detail {
// The result behind a pointer: the race of the call against its bound hands results on through
// asio's handlers, which copy them, and an answer can be 32 MiB.
template <class T>
asio::awaitable<std::shared_ptr<T>> boxed(asio::awaitable<T> op) {
  co_return std::make_shared<T>(co_await std::move(op));
}
}  // namespace detail

template <class T>
asio::awaitable<call::Outcome<T>> within(vantrel_runtime::Clock& clock, Nanos limit,
                                         asio::awaitable<call::Outcome<T>> op) {
  auto done = co_await vantrel_runtime::with_timeout(
      clock, std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(limit),
      detail::boxed(std::move(op)));
  if (!done)
    co_return std::unexpected(call::Status(grpc::StatusCode::DEADLINE_EXCEEDED, deadline_message(limit)));
  co_return std::move(**done);
}

// `within` with the 30 s of direct calls.
template <class T>
asio::awaitable<call::Outcome<T>> bounded(vantrel_runtime::Clock& clock,
                                          asio::awaitable<call::Outcome<T>> op) {
  return within<T>(clock, kDirectBound, std::move(op));
}

// The wall clock of `env` in whole Unix seconds (0 before 1970): the time token expiry is judged at.
std::uint64_t now_unix(const CallEnv& env);

// The direct-call contract of the daemon: resolve the endpoint anew, connect, attach the credential
// (its failure is the status message alone), call under the direct bound, and name a failed status
// "<operation>: <status>".
template <class Resp, class Req>
asio::awaitable<std::expected<call::Response<Resp>, std::string>> direct_call(
    std::string service, std::string label, std::string method, std::string operation,
    std::shared_ptr<auth::SyncJwtStore> store, Req message, CallEnv env) {
  auto client = connect_service(service, vantrel_sync_uri(), label, env);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto request = auth::apply_to_request(call::Request<Req>{std::move(message), {}}, *store, now_unix(env));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  auto answer = co_await client->unary<Resp>(method, std::move(*request), env.direct_bound);
  if (!answer) co_return std::unexpected(operation + ": " + call::render(answer.error()));
  co_return std::move(*answer);
}

// SyncService/WatchSyncUpdates: the doorbell stream, or the error text (the credential's message
// alone; "watch_sync_updates: <status>" with the unauthenticated marker for UNAUTHENTICATED and the
// server's retry hint marker).
asio::awaitable<std::expected<grpc_call::ServerStream<pb::SyncAccountUpdated>, std::string>>
watch_sync_updates(std::shared_ptr<auth::SyncJwtStore> store, CallEnv env = {});

// SyncService/ListVaultEnrollments: the pending enrollments in the server's order.
asio::awaitable<std::expected<std::vector<pb::VaultEnrollment>, std::string>> list_vault_enrollments(
    std::shared_ptr<auth::SyncJwtStore> store, CallEnv env = {});

// SyncService/RequestVaultEnrollment; the answer's content is not read.
asio::awaitable<std::expected<void, std::string>> request_vault_enrollment(
    std::shared_ptr<auth::SyncJwtStore> store, std::string device_id, bool reopen, CallEnv env = {});

}  // namespace vantrel_sync::client
