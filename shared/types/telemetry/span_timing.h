// Span timing on a developer's machine: every closed span is reported as an info event
// "span_close" (target "vantrel::span") with its duration, start, ids, legacy trace id and error
// type. The per-span record it keeps also answers `current_legacy_trace`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/filter.h"

namespace vantrel_types::logging {

namespace detail {
struct TimingRecord {
  std::optional<std::string> legacy_trace_id;
  std::optional<std::string> error_type;
  std::chrono::steady_clock::time_point start;
  std::chrono::system_clock::time_point start_wall;
};
}  // namespace detail

// Collects `trace_id`, `error.type` and whether `otel.status_code` said error from one batch of
// fields: a text value replaces an earlier one, any other value is taken only when none is set.
struct TraceIdVisitor {
  std::optional<std::string> trace_id;
  std::optional<std::string> error_type;
  bool error_seen = false;
  void visit(std::string_view key, const FieldValue& value);
  bool found_anything() const { return trace_id || error_type || error_seen; }
};

std::unique_ptr<Sink> make_span_timing_sink(Filter filter);

// Kept when 1 to 40 characters of [a-z0-9_.], else "error".
std::string clean_error_type(std::string_view text);
bool is_error_kind_word(std::string_view word);

// (legacy trace id text, current span id XOR the per-process salt), from the current span or its
// nearest ancestor whose timing record holds a `trace_id`.
std::optional<std::pair<std::string, std::uint64_t>> current_legacy_trace();

// Milliseconds since the Unix epoch (whole microseconds / 1000); nothing before 1970.
std::optional<double> unix_ms(std::chrono::system_clock::time_point t);

}  // namespace vantrel_types::logging
