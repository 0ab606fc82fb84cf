#include "sync/load_shed/channel.h"

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/trace_ids.h"
#include "sync/auth.h"

namespace vantrel_sync::load_shed::channel {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
using grpc_call::StreamOpening;
using grpc_call::UnaryAttempt;
using logging::Field;
using logging::SpanHandle;

namespace {

bool is_tab_or_visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One attempt: its span, its trace headers, the call, the record.
// The bound of one call, as each attempt sees it.
struct CallBound {
  const Bound* bound = nullptr;  // none: unbounded
  vantrel_runtime::Clock* clock = nullptr;
  vantrel_runtime::SteadyTime deadline{};
};

UnaryAttempt bound_reached(const Bound& bound) {
  UnaryAttempt out;
  out.status = call::Status(grpc::StatusCode::DEADLINE_EXCEEDED, bound.message);
  return out;
}

// One attempt: its span, its trace headers, the call, the record.
asio::awaitable<UnaryAttempt> one_unary(std::shared_ptr<grpc::Channel> channel, const std::string& path,
                                        const grpc::ByteBuffer& request, const call::Metadata& metadata,
                                        const SpanHandle& parent, std::uint32_t index,
                                        const CallBound& limit) {
  std::optional<std::chrono::system_clock::time_point> deadline;
  if (limit.bound) {
    // What is left of the bound, on the call's clock, becomes this attempt's deadline in real time.
    const auto left = limit.deadline - limit.clock->now_steady();
    if (left <= vantrel_runtime::SteadyDuration::zero()) co_return bound_reached(*limit.bound);
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  }
  SpanHandle span = attempt_span(parent, path, index);
  call::Metadata headers = metadata;
  inject_trace_headers(span, headers);
  UnaryAttempt result =
      co_await grpc_call::unary_attempt(std::move(channel), path, request, headers, deadline);
  record_attempt(span, result);
  // gRPC's own end at the deadline is the bound's: reported in the bound's words.
  if (deadline && result.status.code == grpc::StatusCode::DEADLINE_EXCEEDED &&
      std::chrono::system_clock::now() >= *deadline)
    co_return bound_reached(*limit.bound);
  co_return result;
}

asio::awaitable<StreamOpening> one_opening(std::shared_ptr<grpc::Channel> channel, const std::string& path,
                                           const grpc::ByteBuffer& request, const call::Metadata& metadata,
                                           const SpanHandle& parent, std::uint32_t index) {
  SpanHandle span = attempt_span(parent, path, index);
  call::Metadata headers = metadata;
  inject_trace_headers(span, headers);
  StreamOpening result = co_await grpc_call::open_stream_attempt(std::move(channel), path, request, headers);
  if (result.stream) {
    span.record({"rpc.grpc.status_code", std::int64_t{0}});
  } else {
    record_attempt(span, result.failure);
  }
  co_return result;
}

// The answer after the budget ran out: the last refusal's code, the busy message, the last hint.
UnaryAttempt gave_up(const UnaryAttempt& last, const Retried<UnaryAttempt>& retried) {
  UnaryAttempt out;
  call::Metadata md;
  if (retried.hint) md.set(std::string(kHintHeader), std::to_string(retried.hint->count() / 1'000'000));
  out.status =
      call::Status(last.status.code, server_busy_message(retried.refusals, retried.elapsed), std::move(md));
  out.headers_received = false;
  return out;
}

}  // namespace

vantrel_runtime::Clock& system_clock() {
  static vantrel_runtime::SystemClock clock;
  return clock;
}

ShedRetry::ShedRetry(std::shared_ptr<grpc::Channel> channel, RetryPolicy policy, ShedEnv env)
    : channel_(std::move(channel)), policy_(policy), env_(std::move(env)) {}

LoopEnv ShedRetry::loop_env() const {
  return LoopEnv{&clock(), env_.jitter, std::nullopt};
}

vantrel_runtime::Clock& ShedRetry::clock() const {
  return env_.clock ? *env_.clock : system_clock();
}

asio::awaitable<UnaryAttempt> ShedRetry::unary(std::string path, grpc::ByteBuffer request,
                                               call::Metadata metadata, std::optional<Bound> bound) const {
  const SpanHandle parent = SpanHandle::current();
  std::uint32_t index = 0;
  std::shared_ptr<grpc::Channel> channel = channel_;
  LoopEnv env = loop_env();
  CallBound limit;
  if (bound) {
    limit = CallBound{
        &*bound, &clock(),
        clock().now_steady() + std::chrono::duration_cast<vantrel_runtime::SteadyDuration>(bound->limit)};
    env.deadline = limit.deadline;
  }
  // What every attempt is made from, behind one pointer: the attempt function then needs no
  // allocation of its own.
  struct Attempts {
    const std::shared_ptr<grpc::Channel>& channel;
    const std::string& path;
    const grpc::ByteBuffer& request;
    const call::Metadata& metadata;
    const SpanHandle& parent;
    std::uint32_t& index;
    const CallBound& limit;
  } attempts{channel, path, request, metadata, parent, index, limit};
  std::function<asio::awaitable<UnaryAttempt>()> attempt = [a = &attempts]() {
    return one_unary(a->channel, a->path, a->request, a->metadata, a->parent, a->index++, a->limit);
  };
  std::function<Refusal(const UnaryAttempt&)> refused = &answer_refusal;
  auto retried = co_await retry_shed<UnaryAttempt>(policy_, path, std::move(env), std::move(attempt),
                                                   std::move(refused));
  if (!retried.exhausted) co_return std::move(retried.outcome);
  co_return gave_up(retried.outcome, retried);
}

asio::awaitable<StreamOpening> ShedRetry::open_stream(std::string path, grpc::ByteBuffer request,
                                                      call::Metadata metadata) const {
  const SpanHandle parent = SpanHandle::current();
  std::uint32_t index = 0;
  std::shared_ptr<grpc::Channel> channel = channel_;
  std::function<asio::awaitable<StreamOpening>()> attempt = [&]() {
    return one_opening(channel, path, request, metadata, parent, index++);
  };
  std::function<Refusal(const StreamOpening&)> refused = [](const StreamOpening& o) {
    return o.stream ? Refusal::none() : answer_refusal(o.failure);
  };
  auto retried =
      co_await retry_shed<StreamOpening>(policy_, path, loop_env(), std::move(attempt), std::move(refused));
  if (!retried.exhausted) co_return std::move(retried.outcome);
  Retried<UnaryAttempt> as_unary{retried.outcome.failure, retried.elapsed, retried.hint, retried.refusals,
                                 true};
  StreamOpening out;
  out.failure = gave_up(retried.outcome.failure, as_unary);
  co_return out;
}

SpanHandle attempt_span(const SpanHandle& parent, std::string_view path, std::uint32_t attempt) {
  if (!logging::span_enabled(logging::Level::Info, kTarget, "grpc.client")) return SpanHandle();
  std::string_view stripped = path;
  while (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
  std::string service = "unknown";
  std::string method;
  const auto slash = stripped.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == stripped.size()) {
    method = stripped.empty() ? "unknown" : std::string(stripped);
  } else {
    service = std::string(stripped.substr(0, slash));
    method = std::string(stripped.substr(slash + 1));
  }
  // A parent that records nothing leaves the attempt a root span.
  std::optional<SpanHandle::Entered> under;
  if (parent.is_enabled()) under.emplace(parent.data());
  return SpanHandle::create(
      logging::Level::Info, kTarget, "grpc.client",
      {Field("otel.name", service + "/" + method), Field("otel.kind", "client"),
       Field::empty("otel.status_code"), Field::empty("otel.status_description"), Field("rpc.system", "grpc"),
       Field("rpc.service", service), Field("rpc.method", method), Field::empty("rpc.grpc.status_code"),
       Field("rpc.resend_count", static_cast<std::uint64_t>(attempt)), Field::empty("trace_id")});
}

void inject_trace_headers(const SpanHandle& span, call::Metadata& headers) {
  std::optional<std::string> caller;
  if (const std::string* given = headers.get("trace_id"); given && is_tab_or_visible(*given)) caller = *given;
  std::optional<SpanHandle::Entered> entered;
  if (span.is_enabled()) entered.emplace(span.data());
  std::optional<std::string_view> caller_view;
  if (caller) caller_view = *caller;

  if (auto ctx = telemetry::outbound_trace(caller_view)) {
    std::string parent = ctx->to_string();
    std::string id16 = ctx->trace_id16();
    if (auth::is_sendable_header_value(parent) && auth::is_sendable_header_value(id16)) {
      headers.set("traceparent", parent);
      headers.set("trace_id", id16);
      headers.set("tracestate", "vantrel=mapped");
      if (caller) {
        span.record({"trace_id", *caller});
      } else if (auto current = telemetry::current_trace_id16()) {
        span.record({"trace_id", *current});
      }
      return;
    }
  }
  auto parent = auth::coherent_traceparent(caller_view);
  if (!parent) {
    if (caller) span.record({"trace_id", *caller});
    return;
  }
  if (auth::is_sendable_header_value(*parent)) headers.set("traceparent", *parent);
  std::optional<std::string> short_id;
  if (auto parsed = telemetry::TraceParent::parse(*parent))
    short_id = telemetry::format_trace_id16(telemetry::low64(parsed->trace_id));
  if (!caller && short_id) headers.set("trace_id", *short_id);
  if (caller) {
    span.record({"trace_id", *caller});
  } else if (short_id) {
    span.record({"trace_id", *short_id});
  }
}

void record_attempt(const SpanHandle& span, const UnaryAttempt& result) {
  if (!span.is_enabled()) return;
  // A unary attempt's status is known whole: only an OK one is recorded as the normal answer, so a
  // transport failure (which a unary attempt does not tell from an answer that began with headers)
  // is never recorded as a success.
  if (result.headers_received && result.status.code == grpc::StatusCode::OK) {
    // The status of a normal answer comes in its trailers, after this layer is done with it.
    span.record({"rpc.grpc.status_code", std::int64_t{0}});
    return;
  }
  const auto code = static_cast<std::int64_t>(result.status.code);
  span.record({"rpc.grpc.status_code", code});
  if (code != 0) {
    const std::string& message = result.status.message;
    span.record({"otel.status_code", "ERROR"});
    span.record({"otel.status_description",
                 "grpc-status " + std::to_string(code) + " " + (is_tab_or_visible(message) ? message : "")});
  }
}

Refusal answer_refusal(const UnaryAttempt& result) {
  // An answer that began with headers is being acted on; so is every OK one.
  if (result.headers_received) return Refusal::none();
  if (result.status.code == grpc::StatusCode::OK) return Refusal::none();
  const auto hint = status_hint(result.status);
  if (!hint && result.status.code != grpc::StatusCode::RESOURCE_EXHAUSTED) return Refusal::none();
  if (result.status.code == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      trim_ascii(result.status.message) == kTooManyActive)
    return hint ? Refusal::with_hint(*hint) : Refusal::without_hint();
  return hint ? Refusal::with_hint(*hint) : Refusal::none();
}

}  // namespace vantrel_sync::load_shed::channel
