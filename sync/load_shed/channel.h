// ShedRetry: the load-shedding layer between the cloud clients and their cached channel.
//
// gRPC C++ has no hook at the level of HTTP requests, so the layer wraps whole calls made through
// the generic client: the request is serialised once and every attempt sends those same bytes with a
// ClientContext of its own. An attempt the server refused before acting on it (a trailers-only,
// non-OK answer with a valid `retry-after-ms`, or RESOURCE_EXHAUSTED "Too many active requests for
// the connection") is sent again after the policy's wait; any other answer, and every stream whose
// answer started with headers, goes to the caller unchanged. When the budget runs out, the caller gets
// one status: the last refusal's code, the busy message, and the last hint as `retry-after-ms`.
//
// Each attempt is a "grpc.client" span (a child of the span current when the call was made) and
// carries that attempt's trace headers. Cancelling the awaiting coroutine cancels the attempt in
// flight, or the wait before the next one, and nothing more is sent.
#pragma once

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/runtime/clock.h"
#include "shared/types/telemetry/log.h"
#include "sync/call.h"
#include "sync/grpc_call.h"
#include "sync/load_shed/retry.h"

namespace vantrel_sync::load_shed::channel {

inline constexpr std::string_view kTarget = "vantrel_sync::load_shed::channel";

// The clock and the jitter a ShedRetry waits with.
struct ShedEnv {
  vantrel_runtime::Clock* clock = nullptr;  // the process's system clock when null
  std::function<double()> jitter;           // load_shed::jitter when empty
};

// The process's system clock for cloud calls.
vantrel_runtime::Clock& system_clock();

// A unary call's bound, measured on the ShedRetry's clock from the start of the call: each attempt
// carries what is left of it as its gRPC deadline, a wait before a resend ends with it, and a call
// that reached it ends with DEADLINE_EXCEEDED and `message`.
struct Bound {
  Nanos limit;
  std::string message;
};

// Cheap to copy: copies share the channel (and so the HTTP/2 connection). Thread-safe.
class ShedRetry {
 public:
  ShedRetry(std::shared_ptr<grpc::Channel> channel, RetryPolicy policy, ShedEnv env = {});

  // One unary call of `path`: the serialised request, the metadata every attempt starts from.
  asio::awaitable<grpc_call::UnaryAttempt> unary(std::string path, grpc::ByteBuffer request,
                                                 call::Metadata metadata,
                                                 std::optional<Bound> bound = std::nullopt) const;
  // Opens a server stream of `path`; only a refused opening is sent again.
  asio::awaitable<grpc_call::StreamOpening> open_stream(std::string path, grpc::ByteBuffer request,
                                                        call::Metadata metadata) const;

  const std::shared_ptr<grpc::Channel>& inner() const { return channel_; }
  const RetryPolicy& policy() const { return policy_; }

 private:
  LoopEnv loop_env() const;
  vantrel_runtime::Clock& clock() const;

  std::shared_ptr<grpc::Channel> channel_;
  RetryPolicy policy_;
  ShedEnv env_;
};

// The span of attempt `attempt` (its `rpc.resend_count`) of a call to `path`, under `parent` (a root
// span when `parent` is empty).
vantrel_types::logging::SpanHandle attempt_span(const vantrel_types::logging::SpanHandle& parent,
                                                std::string_view path, std::uint32_t attempt);
// Writes the attempt's `traceparent`, `trace_id` and (for a mapped context) `tracestate`, and records
// `trace_id` on the span. The caller's short trace id is the `trace_id` already in `headers`.
void inject_trace_headers(const vantrel_types::logging::SpanHandle& span, call::Metadata& headers);
// Records the attempt's gRPC status on its span.
void record_attempt(const vantrel_types::logging::SpanHandle& span, const grpc_call::UnaryAttempt& result);
// Whether the attempt was a refusal, and its hint.
Refusal answer_refusal(const grpc_call::UnaryAttempt& result);

}  // namespace vantrel_sync::load_shed::channel
