// vantrel-nm-host: started by a browser for its add-on's native-messaging port; relays frames
// between the add-on (standard input and output) and the daemon's browser bridge. With
// --register it installs the native-messaging manifests instead.
#include <signal.h>

#include <string>
#include <vector>

#include "nm_host/register.h"
#include "nm_host/relay.h"
#include "shared/daemon_shared/consent.h"
#include "shared/types/telemetry/consent.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vantrel_types::telemetry::otel::set_build_version("0.1.0", VANTREL_COMMIT);
  vantrel_types::telemetry::consent::gate_on_consent(
      vantrel_daemon_shared::error_reports_consent::marker_path(),
      vantrel_daemon_shared::diagnostics_consent::marker_path());
  // Standard output is the add-on's channel: every log line goes to standard error.
  vantrel_types::logging::init_with_component_to_stderr("nm-host");
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) {
    if (a == "--register") {
      int status = vantrel_nm_host::register_manifests::run(args);
      vantrel_types::logging::shutdown();
      return status;
    }
  }
  return vantrel_nm_host::relay::run_relay();
}
