// The helper's step spans: they exist only inside a trace someone else started (a traced call of
// the daemon), so background work that runs outside any span stays unspanned.
//
// Threads: any. A returned handle is not entered; enter it around each synchronous step with
// `SpanHandle::enter()` (an empty handle enters nothing).
#pragma once

#include <optional>
#include <string>

#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::step_spans {

using vantrel_types::logging::SpanHandle;

// "dns_proxy.ensure" (outcome, otel.status_code, error.type), child of the current span; the empty
// span when there is no current span.
SpanHandle dns_proxy_ensure();
// "dns_policy.clear" (redirect_kept), child of the current span; empty without one.
SpanHandle dns_policy_clear();

// The caller's trace, taken on the caller's thread so that work started elsewhere can join it.
struct CapturedTrace {
  std::optional<std::string> traceparent;  // the current span's exported context, when valid
  std::optional<std::string> tracestate;
  std::optional<std::string> trace_id16;  // the current trace as 16 hex digits
  bool in_span = false;                   // a current span existed at capture
};
CapturedTrace capture_current();

// Makes `span` (new, not yet entered) a child of the captured trace for export while it stays a
// root span in this process; records `trace_id` when the span declares it. Returns the span.
SpanHandle detached_child(SpanHandle span, const CapturedTrace& captured);

// "dns.prime" (attempts, outcome, trace_id, otel.status_code, error.type): a root span joined to
// the captured trace, or the empty span when the capture was made outside any span. Call it on a
// thread without a current span (the span takes no local parent).
SpanHandle dns_prime(const CapturedTrace& captured);

}  // namespace vantrel_privileged::step_spans
