// Trace context read from peers' metadata: whatever `traceparent` parses has non-zero ids and
// survives its own text form; short trace ids round-trip; trace-state lookups stay inside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/trace_ids.h"

using namespace vantrel_types::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto tp = TraceParent::parse(text)) {
    if (tp->trace_id == 0 || tp->span_id == 0) std::abort();
    auto again = TraceParent::parse(tp->to_string());
    if (!again || !(*again == *tp)) std::abort();
  }
  if (auto id = parse_trace_id16(text)) {
    if (*id == 0) std::abort();
    if (parse_trace_id16(format_trace_id16(*id)) != id) std::abort();
  }

  if (auto v = trace_state_get(text, "vantrel")) {
    if (v->data() < text.data() || v->data() + v->size() > text.data() + text.size()) std::abort();
  }
  bool quiet = tracestate_says_quiet(text);
  bool mapped = tracestate_says_exported(text);
  (void)trace_state_says(text, "quiet");
  if (quiet && text.find("vantrel=quiet") == std::string_view::npos) std::abort();
  if (mapped && text.find("vantrel=mapped") == std::string_view::npos) std::abort();
  return 0;
}
