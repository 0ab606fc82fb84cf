// The OpenTelemetry span context the trace pipeline attaches to each span it handles, and the
// readers of it that the rest of the system calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::telemetry {

struct SpanContext {
  u128 trace_id = 0;
  std::uint64_t span_id = 0;
  std::uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;
  std::string trace_state;  // W3C tracestate text, e.g. "vantrel=quiet"

  bool valid() const { return trace_id != 0 && span_id != 0; }
  bool sampled() const { return (flags & 1) != 0; }
};

// Value of `key` in a W3C trace state ("k1=v1,k2=v2"), entries trimmed; nothing when absent.
std::optional<std::string_view> trace_state_get(std::string_view state, std::string_view key);
bool trace_state_says(std::string_view state, std::string_view value);  // vantrel=<value>

// The context attached to the calling thread's current span; nothing when there is none or when
// its trace id or span id is 0.
std::optional<SpanContext> current_span_context();
// The span's or its nearest ancestor's valid context.
std::optional<SpanContext> nearest_span_context(const logging::detail::SpanData* span);
// The current span context's trace state says vantrel=quiet.
bool current_span_is_quiet();
// (32-hex trace id, 16-hex span id) of the span's own context when both are non-zero.
std::optional<std::pair<std::string, std::string>> ids_for(const logging::detail::SpanData* span);

// Context of a span (starting its export record if needed); nothing when the trace sink did not
// see the span.
std::optional<SpanContext> span_context_of(const logging::detail::SpanData* span);

}  // namespace vantrel_types::telemetry
