// What this process exports and where: traces and log records over OTLP, error reports to the
// analytics service. Read once at logging set-up from the environment and the installed gate.
// Never fails: a missing or unusable setting leaves that export off.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/id_key.h"
#include "shared/types/telemetry/policy.h"

namespace vantrel_types::telemetry::config {

// Build settings (ours): the built-in analytics project token (empty = none) and ingestion host.
std::string_view builtin_project_token();
std::string_view builtin_host();

// The variable source: values trimmed; missing, not text or blank reads as nothing.
struct Vars {
  std::function<std::optional<std::string>(std::string_view)> raw;
  static Vars environment();
  std::optional<std::string> get(std::string_view name) const;
  bool present(std::string_view name) const { return raw(name).has_value(); }
  // Milliseconds in `name`, else OTEL_EXPORTER_OTLP_TIMEOUT, else 5 s.
  std::chrono::milliseconds timeout(std::string_view name) const;
};

struct PostHog {
  std::string host;  // no trailing "/"
  std::string token;
  // "Bearer <token>" when `url` is the host or continues it with "/".
  std::optional<std::string> authorization_for(std::string_view url) const;
};

// What the span and the log-record export both need: where to, with which credential, filter,
// id key, gate and policy.
struct OtlpExportConfig {
  std::string endpoint;
  std::optional<std::string> authorization;
  std::string environment;
  std::chrono::milliseconds timeout{5000};
  std::string filter;
  policy::IdKey id_key = policy::IdKey::for_process();
  diagnostics::DiagnosticsGate gate;
  bool strict = false;
};

struct ExportConfig : OtlpExportConfig {
  double ratio = 1.0;
  bool parent_based = true;
  bool live_ratio = false;
  std::optional<std::chrono::milliseconds> schedule_delay;
};

struct LogExportConfig : OtlpExportConfig {};

struct ErrorReportConfig {
  std::string url;
  std::string project_token;
  std::string environment;
  std::chrono::milliseconds timeout{5000};
  std::optional<policy::IdKey> id_key;
  std::size_t limit = 30;
  bool builtin_credential = false;
};

struct TelemetryConfig {
  std::optional<ExportConfig> export_;
  std::optional<LogExportConfig> logs;
  std::optional<ErrorReportConfig> errors;

  // May print warnings ("vantrel telemetry: ...") to standard error.
  static TelemetryConfig for_component(std::string_view component);
  static TelemetryConfig for_component_with(std::string_view component, const Vars& vars,
                                            const diagnostics::DiagnosticsGate& gate,
                                            std::string_view builtin_token, std::string_view builtin_host);
};

std::map<std::string, std::string> auth_headers(const std::optional<std::string>& authorization);
std::optional<PostHog> build_time_credential(std::string_view component,
                                             const diagnostics::DiagnosticsGate& gate,
                                             std::string_view builtin_token,
                                             std::optional<std::string_view> host_var,
                                             std::string_view builtin_host);
std::optional<std::string> project_token_warning(std::string_view token);
policy::IdKey id_key(std::optional<std::string_view> value);

// Once-per-process refusal line for non-loopback export without a gate ("traces" or "logs").
void warn_server_only_once(std::string_view kind);
// True when `kind` ("traces" or "logs") export from `component` must stay off: only the server
// sends to a non-loopback endpoint without a diagnostics gate. Warns once per kind.
bool refuse_remote_export(std::string_view component, std::string_view endpoint,
                          const diagnostics::DiagnosticsGate& gate, std::string_view kind);

}  // namespace vantrel_types::telemetry::config
