// The trace export pipeline: turns spans into OpenTelemetry spans (ids, sampling, trace state),
// scrubs them (standard) or reduces them to allow-listed attributes with keyed ids (strict), holds
// back recurring ticks, and exports them over OTLP/HTTP with protobuf bodies. Also: remote-parent
// adoption, the outbound trace for calls to the cloud, and the exported-parent answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/http_client.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/processor.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry::otel {

// "vantrel-" + component, unless OTEL_SERVICE_NAME is set and not blank.
std::string service_name(std::string_view component);
// version + "+" + commit when the commit (without "-dirty") is 7 to 64 hex digits, else version.
std::string build_version(std::string_view version, std::optional<std::string_view> commit);
void set_build_version(std::string_view version, std::optional<std::string_view> commit);
std::optional<std::string> service_version();
std::vector<Attr> resource(std::string_view component, std::string_view environment);

// The sampling test every process applies alike to a trace id.
bool ratio_samples(std::uint64_t trace_low, double ratio);

// Exports finished spans (after the processors) somewhere.
using SpanExporter = pipeline::Exporter<SpanRecord>;
std::unique_ptr<SpanExporter> otlp_http_span_exporter(std::string endpoint,
                                                      std::map<std::string, std::string> headers,
                                                      std::shared_ptr<HttpClient> client,
                                                      std::vector<Attr> resource);
// Serialises spans to an ExportTraceServiceRequest.
std::string encode_spans(const std::vector<Attr>& resource, const std::vector<SpanRecord>& spans);

// Builds the trace sink and installs the pipeline; nothing (with one line on standard error) when
// export is refused or cannot start. The exporter may be replaced for tests.
std::unique_ptr<logging::Sink> layer_with(std::string_view component, const config::ExportConfig& cfg,
                                          std::unique_ptr<SpanExporter> exporter = nullptr);
bool installed();
// True when the installed trace export is governed by a diagnostics gate.
bool installed_gated();
// Tests only: forgets the installed pipeline (its provider is shut down).
void uninstall_for_test();
bool force_flush(std::chrono::milliseconds timeout);

// Sets the span's status to error with the message cut to 256 characters.
void mark_error(const logging::SpanHandle& span, std::string_view message);
void mark_error(const logging::Span& span, std::string_view message);

std::optional<vantrel_span_state::ExportedParent> exported_parent(bool has_span, std::uint64_t span_id,
                                                                  bool given, std::uint64_t given_id);
void root_span_hook(std::string_view name,
                    const std::vector<vantrel_span_state::RootSpanAttribute>& attributes,
                    std::optional<double> start_ms, std::string_view trace_id16, bool ok, double duration_ms);
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> ui_span_interval(
    std::optional<double> start_ms, std::chrono::system_clock::time_point now, double duration_ms);
// The value peers get as `vantrel-diagnostics-key`, while the gated pipeline's gate is open.
std::optional<std::string> diagnostics_relay();
bool current_span_is_undecided_tick();

// Carrier spans bring the remote trace they were made under back whenever they are entered.
void carry_remote_trace_through(std::vector<std::string> span_names);
std::unique_ptr<logging::Sink> make_carry_sink();

}  // namespace vantrel_types::telemetry::otel

namespace vantrel_types::telemetry {

// Makes `span` (not yet started) a child of the remote parent named by the headers. Returns the
// adopted short trace id, or nothing when nothing parsed.
std::optional<std::string> accept_remote_with(const logging::SpanHandle& span,
                                              std::optional<std::string_view> traceparent,
                                              std::optional<std::string_view> tracestate,
                                              std::optional<std::string_view> trace_id16);
std::optional<std::string> accept_remote(const logging::SpanHandle& span,
                                         std::optional<std::string_view> traceparent,
                                         std::optional<std::string_view> trace_id16);
void set_remote_parent(const logging::SpanHandle& span, const TraceParent& parent, bool mapped, bool quiet);
bool tracestate_says_quiet(std::string_view tracestate);
// Adds a link from `span` (not yet ended) to `to`; nothing when the span is not traced or `to` is
// absent or not a valid context.
void add_link(const logging::SpanHandle& span, const std::optional<SpanContext>& to);
// The context a W3C traceparent names, as a remote one; nothing when it does not parse.
std::optional<SpanContext> remote_context(std::string_view traceparent);
bool tracestate_says_exported(std::string_view tracestate);

struct OutboundTrace {
  enum class Kind { Local, Mapped } kind = Kind::Local;
  u128 trace_id = 0;
  std::uint64_t span_id = 0;
  bool sampled = false;
  std::string trace_id16() const { return format_trace_id16(low64(trace_id)); }
  std::string to_string() const { return format_traceparent(trace_id, span_id, sampled); }
};
// The trace context a call to the cloud carries (the keyed ids when the gated pipeline runs).
std::optional<OutboundTrace> outbound_trace(std::optional<std::string_view> trace_id16);

// Runs `op` inside the remote trace `trace_id16` (when it parses) with the quiet flag.
template <class F>
auto in_remote_trace_as(std::optional<std::string_view> trace_id16, bool quiet, F&& op) {
  std::optional<std::uint64_t> id;
  if (trace_id16) id = parse_trace_id16(*trace_id16);
  if (!id) return op();
  auto scope = vantrel_span_state::enter_remote_trace_as(*id, quiet);
  return op();
}

}  // namespace vantrel_types::telemetry
