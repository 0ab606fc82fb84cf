#include "shared/types/telemetry/consent.h"

#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/policy.h"

namespace vantrel_types::telemetry::consent {

bool developers_stack() {
  auto vars = config::Vars::environment();
  if (vars.get("VANTREL_DEV_LOG_DIR")) return true;
  for (const char* name : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                           "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"}) {
    if (auto v = vars.get(name); v && policy::url_host_is_loopback(*v)) return true;
  }
  return false;
}

void gate_on_consent(std::optional<std::filesystem::path> error_marker,
                     std::optional<std::filesystem::path> diagnostics_marker) {
  if (diagnostics_marker && developers_stack()) diagnostics_marker.reset();
  errors::set_gate(std::move(error_marker));
  errors::install_panic_hook();
  diagnostics::set_gate(diagnostics_marker
                            ? diagnostics::DiagnosticsGate::marker(std::move(*diagnostics_marker))
                            : diagnostics::DiagnosticsGate::none());
}

}  // namespace vantrel_types::telemetry::consent
