#include "shared/types/telemetry/telemetry.h"

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/span_timing.h"

namespace vantrel_types::telemetry {
namespace {

void record_failure_on(const logging::SpanHandle& span, std::string_view error_type) noexcept {
  if (!span.is_enabled()) return;
  try {
    const auto& data = span.data();
    bool has_status = data->declares("otel.status_code");
    bool has_type = data->declares("error.type");
    if (has_status) span.record({"otel.status_code", "ERROR"});
    if (has_type) span.record({"error.type", error_type});
  } catch (...) {
  }
}

}  // namespace

void record_failure(const logging::Span& span, std::string_view error_type) noexcept {
  record_failure_on(span.handle(), error_type);
}

void record_failure(const logging::SpanHandle& span, std::string_view error_type) noexcept {
  record_failure_on(span, error_type);
}

std::optional<std::string> current_trace_id16() {
  if (auto ctx = current_span_context()) return format_trace_id16(low64(ctx->trace_id));
  if (auto legacy = logging::current_legacy_trace()) return legacy->first;
  return std::nullopt;
}

std::optional<std::string> current_traceparent() {
  if (auto ctx = current_span_context())
    return format_traceparent(ctx->trace_id, ctx->span_id, ctx->sampled());
  auto legacy = logging::current_legacy_trace();
  if (!legacy) return std::nullopt;
  auto id = parse_trace_id16(legacy->first);
  if (!id) return std::nullopt;
  return format_traceparent(*id, derived_span_id(*id, legacy->second), false);
}

bool current_span_is_exported() {
  auto current = logging::current_span();
  auto ctx = nearest_span_context(current.get());
  return ctx && ctx->sampled();
}

}  // namespace vantrel_types::telemetry
