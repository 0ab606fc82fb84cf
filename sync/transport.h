// vantrel_sync::transport: how the sync engine reaches the cloud's SyncService, PullChanges and
// PushChanges. Each call resolves the endpoint, takes the cached channel (behind ShedRetry), attaches
// the bearer credential and the round's trace headers, is bounded by 120 s, and turns every failure
// into one plain error text with the markers the engine and the sync glue test for: the
// update-required marker, the unauthenticated marker, the busy sentence and the hint marker.
//
// Pushes are sent uncompressed. A successful pull still records whether the server accepts zstd
// (`grpc-accept-encoding`), but gRPC C++ 1.51 cannot compress with zstd, and an uncompressed message
// is valid gRPC for every server.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/call.h"
#include "sync/client.h"

namespace vantrel_sync::transport {

namespace pb = ::vantrel_daemon_protobuf;

inline constexpr std::string_view kTarget = "vantrel_sync::transport";
inline constexpr std::string_view kMinClientVersionHeader = "x-vantrel-min-client-version";
// Marks the text of a pull whose answer was larger than a pull may carry (client::kMaxPullBytes):
// the account holds more than this device can pull at once, and every later pull gets the same.
inline constexpr std::string_view kPullTooLargeMarker = "__VANTREL_PULL_TOO_LARGE__";

// The engine's view of the cloud. Implementations are used by one round at a time.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual asio::awaitable<std::expected<pb::PullChangesResponse, std::string>> pull_changes(
      pb::PullChangesRequest request) = 0;
  virtual asio::awaitable<std::expected<pb::PushChangesResponse, std::string>> push_changes(
      pb::PushChangesRequest request) = 0;
};

// SyncService over gRPC. One per sync round; its calls do not overlap.
class GrpcTransport final : public SyncTransport {
 public:
  // A transport whose calls carry `trace_id` (the round's short trace id) and the store's token.
  static std::shared_ptr<GrpcTransport> with_trace_id(std::shared_ptr<auth::SyncJwtStore> store,
                                                      std::optional<std::string> trace_id,
                                                      client::CallEnv env = {});

  asio::awaitable<std::expected<pb::PullChangesResponse, std::string>> pull_changes(
      pb::PullChangesRequest request) override;
  asio::awaitable<std::expected<pb::PushChangesResponse, std::string>> push_changes(
      pb::PushChangesRequest request) override;

  // Whether the last successful pull's server listed zstd in `grpc-accept-encoding`.
  bool accepts_zstd() const { return accepts_zstd_; }

  GrpcTransport(std::shared_ptr<auth::SyncJwtStore> store, std::optional<std::string> trace_id,
                client::CallEnv env);

 private:
  std::shared_ptr<auth::SyncJwtStore> store_;
  std::optional<std::string> trace_id_;
  client::CallEnv env_;
  bool accepts_zstd_ = false;
};

// True when `value` is visible ASCII and one of its comma-separated entries, trimmed, is "zstd" in
// any ASCII case. An absent header is false.
bool accept_encoding_lists_zstd(const std::string* value);

// The error text of a failed pull or push (`method` "pull_changes" or "push_changes"):
// FAILED_PRECONDITION with `x-vantrel-min-client-version` gives "<update marker>: <method>: <message>";
// a pull answer gRPC refused here as larger than the channel takes gives "<too-large marker>:
// pull_changes: <message>"; anything else format_rpc_error (unauthenticated marker for UNAUTHENTICATED) plus
// the hint marker.
std::string classify_rpc_error(std::string_view method, const call::Status& status);

// Whether the status is gRPC's own refusal of an answer larger than the channel receives
// (RESOURCE_EXHAUSTED "Received message larger than max ..."), not a refusal the server sent.
bool answer_over_receive_limit(const call::Status& status);

}  // namespace vantrel_sync::transport
