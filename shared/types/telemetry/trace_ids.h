// Text forms of trace context and the small id helpers every process uses to take part in traces:
// the W3C `traceparent` value, the short (16-digit) trace id, the derived root span id, text
// helpers for span data and the random source of identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/unicode.h"

namespace vantrel_types::telemetry {

using u128 = unsigned __int128;

inline std::uint64_t low64(u128 v) {
  return static_cast<std::uint64_t>(v);
}
inline std::uint64_t high64(u128 v) {
  return static_cast<std::uint64_t>(v >> 64);
}

// A parsed W3C traceparent, version 00 only. trace_id and span_id are never 0.
struct TraceParent {
  u128 trace_id = 0;
  std::uint64_t span_id = 0;
  bool sampled = false;

  // Nothing on any defect (see the .cc for the exact rules).
  static std::optional<TraceParent> parse(std::string_view text);
  // "00-<32 hex>-<16 hex>-01|00".
  std::string to_string() const;
  bool operator==(const TraceParent&) const = default;
};

std::string format_traceparent(u128 trace_id, std::uint64_t span_id, bool sampled);

// 16 hex digits of either case, trimmed, non-zero.
std::optional<std::uint64_t> parse_trace_id16(std::string_view text);
// 16 lowercase hex digits, zero-padded.
std::string format_trace_id16(std::uint64_t id);
std::string format_trace_id32(u128 id);
std::string format_span_id(std::uint64_t id);

// One step of SplitMix64 on state x.
std::uint64_t splitmix64(std::uint64_t x);

// The span id every process derives alike for a trace known only by its short id (n = 0 gives the
// root span id). Never 0.
std::uint64_t derived_span_id(std::uint64_t trace_id, std::uint64_t n);

// At most `limit` Unicode scalar values, followed by "…" when the text was longer. Never cuts
// inside a UTF-8 sequence.
std::string truncate_for_span(std::string_view text, std::size_t limit);

// The text before the first "?" or "#".
std::string strip_url_query(std::string_view text);

// Random non-zero identifiers: never repeat within a process, unpredictable across processes.
struct VantrelIds {
  static std::uint64_t random_u64();
};

// (The White_Space trim is the runtime's vantrel_runtime::trim_white_space.)
std::string_view trim_ascii_space(std::string_view text);
// Equality with ASCII letters compared case-insensitively (other bytes exactly).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vantrel_types::telemetry
