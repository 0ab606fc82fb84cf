// The trace helpers the rest of the system calls to take part in traces without knowing how they
// are exported. All callable from any thread; all read the calling thread's current span.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::telemetry {

// Marks the span failed: records "ERROR" into its `otel.status_code` and `error_type` into its
// `error.type`, each only when the span declared that field. Nothing on the empty span.
void record_failure(const logging::Span& span, std::string_view error_type) noexcept;
void record_failure(const logging::SpanHandle& span, std::string_view error_type) noexcept;

// The current trace as 16 hex digits: the current span's exported context, else its legacy
// `trace_id` field (as stored); nothing when neither exists.
std::optional<std::string> current_trace_id16();
// The current span's traceparent text, or one derived from its legacy trace; nothing otherwise.
std::optional<std::string> current_traceparent();
// True when the current span (or its nearest ancestor with a context) is sampled for export.
bool current_span_is_exported();

}  // namespace vantrel_types::telemetry
