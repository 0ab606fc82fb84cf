// The daemon's telemetry consent: trace, log and error-report export are gated on the two consent
// markers before logging starts, so the first event of the process is already subject to the gate.
#pragma once

namespace vantrel_daemon_server::consent_gates {

// Resolves the error-report and diagnostics marker paths and gates export on them (error reports
// first). REQUIRES: called once, before logging is initialised.
void gate_telemetry_on_consent();

}  // namespace vantrel_daemon_server::consent_gates
