#include "daemon/server/consent_gates.h"

#include "shared/daemon_shared/consent.h"
#include "shared/types/telemetry/consent.h"

namespace vantrel_daemon_server::consent_gates {

void gate_telemetry_on_consent() {
  vantrel_types::telemetry::consent::gate_on_consent(
      vantrel_daemon_shared::error_reports_consent::marker_path(),
      vantrel_daemon_shared::diagnostics_consent::marker_path());
}

}  // namespace vantrel_daemon_server::consent_gates
