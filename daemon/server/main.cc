// vantrel-daemon-server: the per-user daemon. Serves ProfileService on the claimed per-user Unix
// socket (or TCP with mutual TLS when VANTREL_DAEMON_GRPC_ADDR is set) until SIGTERM or SIGINT.
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <csignal>
#include <thread>

#include "daemon/server/run_server.h"
#include "shared/daemon_shared/consent.h"
#include "shared/process_start/process_start.h"
#include "shared/types/telemetry/consent.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace {

// Trace, log and error-report export are gated on the two consent markers before logging starts,
// so the first event of the process is already subject to the gate.
void gate_telemetry_on_consent() {
  vantrel_types::telemetry::consent::gate_on_consent(
      vantrel_daemon_shared::error_reports_consent::marker_path(),
      vantrel_daemon_shared::diagnostics_consent::marker_path());
}

}  // namespace

int main() {
  // Every worker thread would otherwise get a malloc arena of its own; two keep the resident set of an
  // idle daemon small without contention worth measuring at its request rates.
  ::mallopt(M_ARENA_MAX, 2);
  // The system's abseil is built with its debug checks, and every mutex gRPC takes would feed a
  // lock-order graph (a cost on each call); the daemon's own locks do not use abseil.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  vantrel_process_start::ProcessSpec spec;
  spec.component = "daemon";
  spec.version = "0.1.0";
  spec.commit = VANTREL_COMMIT;
  spec.before_logging = gate_telemetry_on_consent;
  spec.runtime.name = "daemon";
  spec.runtime.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  // Store writes wait on the disk on the blocking pool (one thread each while its write runs or a
  // write covering it does): as many as the workers, so concurrent writers still share their writes.
  spec.runtime.blocking_threads = std::max<std::size_t>(4, spec.runtime.worker_threads);
  spec.stop_signals = {SIGTERM, SIGINT};
  spec.failure_message = "VantrelDaemon server exited with error";
  spec.log_target = "vantrel_daemon_server";
  spec.non_dumpable = true;
  return vantrel_process_start::run_process(spec, vantrel_daemon_server::run_server);
}
