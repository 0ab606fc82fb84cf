// Consent set-up, before logging set-up: the error-report gate and the diagnostics gate.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel_types::telemetry::consent {

// Installs both gates. A developer's own telemetry stack (VANTREL_DEV_LOG_DIR, or an OTLP endpoint
// on loopback) drops the diagnostics marker: diagnostics then never leave the machine and loopback
// export runs ungated. The error-report gate is installed either way.
void gate_on_consent(std::optional<std::filesystem::path> error_marker,
                     std::optional<std::filesystem::path> diagnostics_marker);

// True when the environment names a developer's own telemetry stack (see above).
bool developers_stack();

}  // namespace vantrel_types::telemetry::consent
