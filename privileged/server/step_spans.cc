#include "privileged/server/step_spans.h"

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_privileged::step_spans {
namespace {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
constexpr std::string_view kTarget = "vantrel_privileged";

bool has_current_span() {
  return SpanHandle::current().is_enabled();
}

}  // namespace

SpanHandle dns_proxy_ensure() {
  if (!has_current_span()) return {};
  return SpanHandle::create(logging::Level::Info, kTarget, "dns_proxy.ensure",
                            {logging::Field::empty("outcome"), logging::Field::empty("otel.status_code"),
                             logging::Field::empty("error.type")});
}

SpanHandle dns_policy_clear() {
  if (!has_current_span()) return {};
  return SpanHandle::create(logging::Level::Info, kTarget, "dns_policy.clear",
                            {logging::Field::empty("redirect_kept")});
}

CapturedTrace capture_current() {
  CapturedTrace out;
  out.in_span = has_current_span();
  if (!out.in_span) return out;
  if (auto ctx = telemetry::current_span_context(); ctx && ctx->valid()) {
    out.traceparent = telemetry::current_traceparent();
    if (!ctx->trace_state.empty()) out.tracestate = ctx->trace_state;
  }
  out.trace_id16 = telemetry::current_trace_id16();
  return out;
}

SpanHandle detached_child(SpanHandle span, const CapturedTrace& captured) {
  if (!span.is_enabled()) return span;
  std::optional<std::string_view> tp, ts, id;
  if (captured.traceparent) tp = *captured.traceparent;
  if (captured.tracestate) ts = *captured.tracestate;
  if (captured.trace_id16) id = *captured.trace_id16;
  telemetry::accept_remote_with(span, tp, ts, id);
  return span;
}

SpanHandle dns_prime(const CapturedTrace& captured) {
  if (!captured.in_span) return {};
  auto span = SpanHandle::create(
      logging::Level::Info, kTarget, "dns.prime",
      {logging::Field::empty("attempts"), logging::Field::empty("outcome"), logging::Field::empty("trace_id"),
       logging::Field::empty("otel.status_code"), logging::Field::empty("error.type")});
  return detached_child(std::move(span), captured);
}

}  // namespace vantrel_privileged::step_spans
