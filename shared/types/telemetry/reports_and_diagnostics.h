// The desktop application's consent-gated telemetry: error reports and the on-demand diagnostics
// export of traces and log records, started when the application does not run the full telemetry
// stack of `init_with_component`.
//
//   vantrel_types::logging::register_log_facility(std::move(console_and_file_sinks));
//   vantrel_types::telemetry::diagnostics::set_gate(DiagnosticsGate::marker(consent_marker));
//   auto started = vantrel_types::logging::init_reports_and_diagnostics("shell");
//
// Traces and log records are exported from here only to off-box endpoints and only behind the
// diagnostics gate; export to a collector on this machine belongs to the full stack.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/logs.h"
#include "shared/types/telemetry/otel.h"

namespace vantrel_types::logging {

// What the start-up set up.
struct ReportsAndDiagnostics {
  bool error_reports = false;  // the error-report layer is present
  bool traces = false;         // the trace pipeline is installed
  bool logs = false;           // the log pipeline is installed
  bool operator==(const ReportsAndDiagnostics&) const = default;
};

// The host's own log facility (console and log file): sinks that the subscriber of
// `init_reports_and_diagnostics` carries before its export layers, and that become the process's
// subscriber alone when there is no export layer at all. False (nothing kept) when a facility is
// registered already or the process has a subscriber.
bool register_log_facility(std::vector<std::unique_ptr<Sink>> sinks);

// `init_reports_and_diagnostics_with` over the component's configuration from the environment and
// the installed diagnostics gate.
ReportsAndDiagnostics init_reports_and_diagnostics(std::string_view component);
// Builds the trace layer (off-box endpoint behind a gate only), the log layer (the same) and the
// error-report layer, makes one subscriber of them (after the registered log facility) the
// process's, and installs the pipelines. All false, and nothing changed, when the process has a
// subscriber already.
ReportsAndDiagnostics init_reports_and_diagnostics_with(std::string_view component,
                                                        const telemetry::config::TelemetryConfig& cfg);

// The trace-export layer of one component: the carrier-span sink and the export sink, whose
// pipeline is installed as it is built. Nothing, with one line on standard error, when export is
// refused (a non-loopback endpoint without a gate, outside the server; once per process) or the
// exporter fails to build or throws while being built. `exporter` replaces the OTLP/HTTP one.
struct TraceLayer {
  std::unique_ptr<Sink> carry;
  std::unique_ptr<Sink> trace;
};
std::optional<TraceLayer> desktop_layer(std::string_view component,
                                        const telemetry::config::ExportConfig& cfg,
                                        std::unique_ptr<telemetry::otel::SpanExporter> exporter = nullptr);

// The log-export layer of one component (not yet installed), or nothing; see logs::log_pipeline.
std::optional<telemetry::logs::LogPipeline> log_pipeline(std::string_view component,
                                                         const telemetry::config::LogExportConfig& cfg,
                                                         const telemetry::logs::LogExporterFactory& factory);

// True when the installed trace pipeline or the installed log pipeline is governed by a gate.
bool diagnostics_export_installed();

// True when `gate` is present, the component is not "server" and the endpoint's host is not a
// loopback host: export of this component to `endpoint` waits for the user's consent.
bool gate_governs(std::string_view component, std::string_view endpoint,
                  const telemetry::diagnostics::DiagnosticsGate& gate);

}  // namespace vantrel_types::logging
