// vantrel-daemon-server: the per-user daemon. Serves ProfileService on the claimed per-user Unix
// socket (or TCP with mutual TLS when VANTREL_DAEMON_GRPC_ADDR is set) until SIGTERM or SIGINT.
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <csignal>
#include <thread>

#include "daemon/server/consent_gates.h"
#include "daemon/server/run_server.h"
#include "shared/process_start/process_start.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace vantrel_daemon_server {

// The daemon's whole life. TLS needs no provider installed here: OpenSSL under gRPC sets itself up on
// first use. The main thread then waits in the shared start-up for the stop (this system has no
// application run loop of its own to run there), while the runtime's threads run `run_server`.
int main() {
  // Every worker thread would otherwise get a malloc arena of its own. Four keep the resident set of an
  // idle daemon as small as two did (0.2 MB more), and let the start-up's store readers and the list
  // encoders (four threads each) allocate without waiting on each other's arena lock: with two, that
  // wait was a fifth of a large catalog's start.
  ::mallopt(M_ARENA_MAX, 4);
  // Blocks of 128 KiB and more (a store's text, the answer to a large list, a start-up's row tables)
  // get pages of their own, handed back when freed. Left to itself glibc raises this bound to the
  // largest block freed so far (up to 32 MiB), and such blocks then come from the heap, where what
  // is freed around the blocks that stay (a profile read at start-up among its parse's garbage) is
  // held for the life of the daemon.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The system's abseil is built with its debug checks, and every mutex gRPC takes would feed a
  // lock-order graph (a cost on each call); the daemon's own locks do not use abseil.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  vantrel_process_start::ProcessSpec spec;
  spec.component = "daemon";
  spec.version = "0.1.0";
  spec.commit = VANTREL_COMMIT;
  spec.before_logging = consent_gates::gate_telemetry_on_consent;
  spec.runtime.name = "daemon";
  spec.runtime.worker_threads = std::max(2u, std::thread::hardware_concurrency());
  // Store writes wait on the disk on the blocking pool (one thread each while its write runs or a
  // write covering it does): as many as the workers, so concurrent writers still share their writes.
  spec.runtime.blocking_threads = std::max<std::size_t>(4, spec.runtime.worker_threads);
  spec.stop_signals = {SIGTERM, SIGINT};
  spec.failure_message = "VantrelDaemon server exited with error";
  spec.log_target = "vantrel_daemon_server";
  spec.non_dumpable = true;
  return vantrel_process_start::run_process(spec, run_server);
}

}  // namespace vantrel_daemon_server

int main() {
  return vantrel_daemon_server::main();
}
