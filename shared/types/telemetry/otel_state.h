// Per-span record of the trace pipeline, kept in the span's extension storage. Internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry {

using AttrValue = std::variant<bool, std::int64_t, double, std::string>;
struct Attr {
  std::string key;
  AttrValue value;
};

struct SpanEventRecord {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attr> attrs;
};

struct SpanLink {
  SpanContext ctx;
  std::vector<Attr> attrs;
};

enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };
enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };

// A finished span as the processors and exporters see it.
struct SpanRecord {
  SpanContext ctx;
  std::uint64_t parent_span_id = 0;
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::chrono::system_clock::time_point start, end;
  std::vector<Attr> attrs;
  std::vector<SpanEventRecord> events;
  std::vector<SpanLink> links;
  StatusCode status = StatusCode::Unset;
  std::string status_description;
  std::string scope = "vantrel";
};

}  // namespace vantrel_types::telemetry

namespace vantrel_types::logging::detail {

struct OtelSpanState {
  bool started = false;
  // Parent chosen before the start: a remote parent set by adoption, or the remote trace of the
  // thread that created the span.
  std::optional<telemetry::SpanContext> remote_parent;
  telemetry::SpanContext parent_ctx;  // invalid for a root
  telemetry::SpanContext ctx;
  bool recording = false;
  telemetry::SpanRecord record;  // filled while recording; handed on at close
};

}  // namespace vantrel_types::logging::detail

namespace vantrel_types::telemetry {
// Installed by the trace pipeline: starts the span's record (decides ids and sampling) when it
// has not started yet. Caller holds span.mu.
using StartSpanFn = void (*)(logging::detail::SpanData& span);
void set_start_span_fn(StartSpanFn fn);
void ensure_started_locked(logging::detail::SpanData& span);
}  // namespace vantrel_types::telemetry
