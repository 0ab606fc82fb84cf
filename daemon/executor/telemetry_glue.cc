#include "daemon/executor/telemetry_glue.h"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "shared/runtime/post.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_executor.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_executor::telemetry_glue {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;

namespace {

std::string_view label_of(IoClass io) {
  switch (io) {
    case IoClass::NotFound:
      return "connect_enoent";
    case IoClass::PermissionDenied:
      return "connect_eacces";
    case IoClass::ConnectionRefused:
      return "connect_refused";
    case IoClass::InvalidData:
      return "connect_tls";
    case IoClass::TimedOut:
      return "connect_timeout";
    case IoClass::Other:
      break;
  }
  return "connect";
}

}  // namespace

CauseLink io_link(std::string text, int err) {
  IoClass io = IoClass::Other;
  switch (err) {
    case ENOENT:
      io = IoClass::NotFound;
      break;
    case EACCES:
    case EPERM:
      io = IoClass::PermissionDenied;
      break;
    case ECONNREFUSED:
      io = IoClass::ConnectionRefused;
      break;
    case ETIMEDOUT:
      io = IoClass::TimedOut;
      break;
    default:
      break;
  }
  return {std::move(text), io};
}

std::optional<IoClass> io_class_of(const vantrel_runtime::Error& error) {
  using vantrel_runtime::ErrorCode;
  switch (error.code) {
    case ErrorCode::NotFound:
      return IoClass::NotFound;
    case ErrorCode::PermissionDenied:
      return IoClass::PermissionDenied;
    case ErrorCode::Unset:
      return std::nullopt;
    default:
      return IoClass::Other;
  }
}

std::string_view connect_failure_kind(const CauseChain& chain) {
  for (const auto& link : chain)
    if (link.io) return label_of(*link.io);
  return "connect";
}

std::string with_causes(const CauseChain& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ": ";
    out += chain[i].text;
  }
  return out;
}

std::string_view code_name(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "ok",        "cancelled",      "unknown",           "invalid_argument",   "deadline_exceeded",
      "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
      "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
      "data_loss", "unauthenticated"};
  const auto i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[i];
}

HelperError HelperError::rpc(std::string_view call, const grpc::Status& status) {
  std::string text = std::string(call) + " RPC: status: " + std::string(code_name(status.error_code()));
  if (!status.error_message().empty()) text += ", message: " + status.error_message();
  return {code_name(status.error_code()), std::move(text)};
}

HelperError HelperError::connect(std::string_view what, const CauseChain& chain) {
  std::string text(what);
  if (!chain.empty()) text += ": " + with_causes(chain);
  return {connect_failure_kind(chain), std::move(text)};
}

HelperError HelperError::rejected(std::optional<std::string> detail, std::string_view fallback) {
  return {"rejected", detail ? std::move(*detail) : std::string(fallback)};
}

Issued Issued::capture() {
  Issued issued;
  issued.trace_id = telemetry::current_trace_id16();
  issued.traceparent = telemetry::current_traceparent();
  return issued;
}

const logging::SpanHandle& Issued::adopt(const logging::SpanHandle& span) const {
  if (!span.is_enabled()) return span;
  std::optional<std::string_view> parent, id;
  if (traceparent) parent = *traceparent;
  if (trace_id) id = *trace_id;
  telemetry::accept_remote(span, parent, id);
  return span;
}

std::optional<telemetry::SpanContext> Issued::span_context() const {
  if (!traceparent) return std::nullopt;
  auto ctx = telemetry::remote_context(*traceparent);
  if (!ctx || !ctx->valid()) return std::nullopt;
  return ctx;
}

std::optional<telemetry::SpanContext> span_context(const logging::SpanHandle& span) {
  if (!span.is_enabled()) return std::nullopt;
  auto ctx = telemetry::span_context_of(span.data().get());
  if (!ctx || !ctx->valid()) return std::nullopt;
  return ctx;
}

void link(const logging::SpanHandle& span, const telemetry::SpanContext& to) {
  telemetry::add_link(span, to);
}

std::int64_t queued_ms(SteadyTime queued, SteadyTime now) {
  if (now <= queued) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - queued).count();
}

namespace {

// Runs `push` with `span` entered on every resumption (nothing is entered for the empty span).
asio::awaitable<HelperResult<void>> inside(const logging::SpanHandle& span,
                                           asio::awaitable<HelperResult<void>> push) {
  if (!span.is_enabled()) co_return co_await std::move(push);
  auto ex = co_await asio::this_coro::executor;
  // Entered at every resumption, whichever thread resumes it, so everything the push creates (the
  // channel's "grpc.client" span among them) is the span's child.
  asio::any_io_executor entering(
      telemetry::SpanEnteringExecutor<asio::any_io_executor>(ex, std::nullopt, span));
  auto result = co_await asio::co_spawn(entering, std::move(push), asio::use_awaitable);
  // The push's end may have resumed this coroutine inside the span's scope; continue outside it, so
  // that whatever the caller does next (the next push) is not the span's child.
  co_await vantrel_runtime::post(ex);
  co_return result;
}

}  // namespace

namespace {

// The span "privileged.push <op>", child of `issued`, not entered; empty when not enabled.
logging::SpanHandle push_span(std::string_view op, const Issued& issued, SteadyTime queued) {
  logging::SpanHandle span;
  if (!logging::enabled(logging::Level::Info, kTarget)) return span;
  const std::string name = "privileged.push " + std::string(op);
  span = logging::SpanHandle::create(
      logging::Level::Info, kTarget, "privileged.push",
      {{"otel.name", name},
       {"privileged.op", op},
       {"privileged.queued_ms", static_cast<long long>(queued_ms(queued, std::chrono::steady_clock::now()))},
       logging::Field::empty("error.type"),
       logging::Field::empty("trace_id")});
  issued.adopt(span);
  return span;
}

}  // namespace

asio::awaitable<HelperResult<void>> traced_push(std::string op, Issued issued, SteadyTime queued,
                                                asio::awaitable<HelperResult<void>> push) {
  logging::SpanHandle span = push_span(op, issued, queued);
  auto result = co_await inside(span, std::move(push));
  if (!result && span.is_enabled()) {
    span.record({"error.type", result.error().kind()});
    telemetry::otel::mark_error(span, result.error().message());
  }
  co_return result;
}

PushSpan::PushSpan(std::string_view op, const Issued& issued, SteadyTime queued)
    : span_(push_span(op, issued, queued)) {
  if (span_.is_enabled()) entered_.emplace(span_.data());
}

void PushSpan::fail(std::string_view kind, std::string_view message) {
  if (!span_.is_enabled()) return;
  span_.record({"error.type", kind});
  telemetry::otel::mark_error(span_, message);
}

}  // namespace vantrel_daemon_executor::telemetry_glue
