#include "shared/types/telemetry/reports_and_diagnostics.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/setup_hooks.h"

namespace vantrel_types::logging {
namespace {

namespace telemetry = vantrel_types::telemetry;

std::mutex g_facility_mu;
bool g_facility_registered = false;
std::vector<std::unique_ptr<Sink>> g_facility;

std::vector<std::unique_ptr<Sink>> take_facility() {
  std::lock_guard lock(g_facility_mu);
  return std::exchange(g_facility, {});
}

bool install(std::vector<std::unique_ptr<Sink>> sinks) {
  auto d = std::make_unique<Dispatcher>(std::move(sinks));
  const std::uint8_t most_verbose = d->most_verbose();
  if (!install_dispatcher(std::move(d))) return false;
  detail::route_library_logs(most_verbose);
  return true;
}

}  // namespace

bool register_log_facility(std::vector<std::unique_ptr<Sink>> sinks) {
  std::lock_guard lock(g_facility_mu);
  if (g_facility_registered || dispatcher() != nullptr) return false;
  g_facility_registered = true;
  g_facility = std::move(sinks);
  return true;
}

bool gate_governs(std::string_view component, std::string_view endpoint,
                  const telemetry::diagnostics::DiagnosticsGate& gate) {
  return !gate.is_none() && component != "server" && !telemetry::policy::url_host_is_loopback(endpoint);
}

std::optional<TraceLayer> desktop_layer(std::string_view component,
                                        const telemetry::config::ExportConfig& cfg,
                                        std::unique_ptr<telemetry::otel::SpanExporter> exporter) {
  // The refusal line and its once-flag are the configuration's own.
  if (telemetry::config::refuse_remote_export(component, cfg.endpoint, cfg.gate, "traces"))
    return std::nullopt;
  try {
    auto trace = telemetry::otel::layer_with(component, cfg, std::move(exporter));
    if (!trace) return std::nullopt;
    return TraceLayer{telemetry::otel::make_carry_sink(), std::move(trace)};
  } catch (...) {
    write_all_fd(2, "vantrel telemetry: OTLP export disabled, exporter build panicked\n");
    return std::nullopt;
  }
}

std::optional<telemetry::logs::LogPipeline> log_pipeline(std::string_view component,
                                                         const telemetry::config::LogExportConfig& cfg,
                                                         const telemetry::logs::LogExporterFactory& factory) {
  return telemetry::logs::log_pipeline(component, cfg, factory);
}

bool diagnostics_export_installed() {
  return telemetry::otel::installed_gated() || telemetry::logs::installed_gated();
}

ReportsAndDiagnostics init_reports_and_diagnostics(std::string_view component) {
  return init_reports_and_diagnostics_with(component,
                                           telemetry::config::TelemetryConfig::for_component(component));
}

ReportsAndDiagnostics init_reports_and_diagnostics_with(std::string_view component,
                                                        const telemetry::config::TelemetryConfig& cfg) {
  if (dispatcher() != nullptr) return {};

  std::optional<TraceLayer> trace;
  if (cfg.export_ && gate_governs(component, cfg.export_->endpoint, cfg.export_->gate))
    trace = desktop_layer(component, *cfg.export_);
  std::optional<telemetry::logs::LogPipeline> logs;
  if (cfg.logs && gate_governs(component, cfg.logs->endpoint, cfg.logs->gate))
    logs = log_pipeline(component, *cfg.logs, {});
  std::unique_ptr<Sink> errors;
  if (cfg.errors) errors = telemetry::errors::layer(component, *cfg.errors);

  auto sinks = take_facility();
  if (!trace && !logs && !errors) {
    // Nothing to export: the host's own log facility, when it has one, is the process's logging.
    if (!sinks.empty()) (void)install(std::move(sinks));
    return {};
  }

  ReportsAndDiagnostics out;
  out.error_reports = errors != nullptr;
  if (trace) {
    sinks.push_back(std::move(trace->carry));
    sinks.push_back(std::move(trace->trace));
  }
  std::shared_ptr<telemetry::logs::LogProvider> log_provider;
  if (logs) {
    log_provider = logs->provider;
    sinks.push_back(std::move(logs->layer));
  }
  if (errors) sinks.push_back(std::move(errors));
  if (!install(std::move(sinks))) {
    // Another subscriber was set meanwhile: this one's export stops.
    telemetry::shutdown_all(std::chrono::seconds(1));
    if (log_provider) log_provider->shutdown(std::chrono::seconds(1));
    return {};
  }
  // The trace pipeline was installed as its layer was built.
  out.traces = trace.has_value();
  out.logs = logs && telemetry::logs::install(*logs);
  return out;
}

}  // namespace vantrel_types::logging
