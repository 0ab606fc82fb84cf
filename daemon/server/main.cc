// vantrel-daemon-server: the per-user daemon. Serves ProfileService on the claimed per-user Unix
// socket (or TCP with mutual TLS when VANTREL_DAEMON_GRPC_ADDR is set) until SIGTERM or SIGINT.
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "daemon/server/clean_start.h"
#include "daemon/server/consent_gates.h"
#include "daemon/server/program_code.h"
#include "daemon/server/run_server.h"
#include "shared/process_start/process_start.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"

#ifndef VANTREL_COMMIT
#define VANTREL_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace vantrel_daemon_server {
namespace {

// Once the daemon serves, blocks up to 4 MiB come from the heap: a large list's edit or answer (a few
// hundred kB each: the request's bytes, the decoded entries, the stored row, the answer) then reuses
// the pages the last call freed, where a block of its own was mapped, faulted in, zeroed and unmapped
// again on every call. The stores were read before the socket serves, under the start-up's bound;
// the write-back after the first list hands what it frees back itself, and larger blocks still get
// pages of their own. A heap's free top is kept up to the same bound: handed back at 128 KiB, the
// pages of a large call's request were given back when it ended and faulted in afresh by the next
// one. What calls leave free is handed back once the daemon goes quiet (below).
void allocate_for_serving() {
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

// The pages the heaps hold resident, from /proc/self/statm (0 when it cannot be read).
long resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long size = 0, resident = 0;
  if (std::sscanf(text, "%ld %ld", &size, &resident) != 2) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What the heaps keep for the next large call is handed back once the daemon has gone quiet: when
// the resident set stands a MiB above where the last hand-back left it and the last look found the
// daemon all but idle. Looks once a second while nothing is held, ten times a second while it is.
constexpr long kHeldWorthAReturn = 1 << 20;
constexpr auto kIdleLook = std::chrono::seconds(1);
constexpr auto kHeldLook = std::chrono::milliseconds(100);
constexpr auto kQuietCpu = std::chrono::milliseconds(5);  // of the 100 ms between two looks

asio::awaitable<void> hand_back_when_quiet() {
  long settled = resident_bytes();
  auto cpu = process_cpu();
  bool held = false;
  for (;;) {
    co_await vantrel_runtime::sleep_for(held ? vantrel_runtime::SteadyDuration(kHeldLook)
                                             : vantrel_runtime::SteadyDuration(kIdleLook));
    const auto now = process_cpu();
    const auto used = now - cpu;
    cpu = now;
    const long resident = resident_bytes();
    held = resident >= settled + kHeldWorthAReturn;
    if (!held) {
      settled = std::min(settled, resident);
      continue;
    }
    if (used >= kQuietCpu) continue;  // still at work: it may need them again
    ::malloc_trim(0);
    settled = resident_bytes();
    cpu = process_cpu();
    held = false;
  }
}

// The program's own code and constants that starting touched are handed back once, the first time
// the daemon has been all but idle for half a second after it serves: by then the stores are read,
// the profiles registered and compiled, and the first calls (the desktop application's full list at
// its start) answered. What the daemon runs afterwards comes back from the page cache.
constexpr auto kStartUpCodeLook = std::chrono::milliseconds(500);
constexpr auto kStartUpQuietCpu = std::chrono::milliseconds(5);  // of the 500 ms between two looks

asio::awaitable<void> hand_back_start_up_code() {
  auto cpu = process_cpu();
  for (;;) {
    co_await vantrel_runtime::sleep_for(vantrel_runtime::SteadyDuration(kStartUpCodeLook));
    const auto now = process_cpu();
    const bool quiet = now - cpu < kStartUpQuietCpu;
    cpu = now;
    if (quiet) break;
  }
  auto handed = program_code::hand_back();
  if (!handed) {
    VLOG_WARN("vantrel_daemon_server", "the start-up's code stays resident",
              {"error", handed.error().message});
    co_return;
  }
  VLOG_DEBUG("vantrel_daemon_server", "handed back the start-up's code", {"bytes", *handed});
}

// A user service starts with a soft limit of 1024 descriptors under a far higher hard one. The
// daemon takes the hard one: its socket's relay caps its connections well below it and keeps a
// reserve for the stores and /proc, so what clients open never starves the app blocker.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

vantrel_runtime::Result<void> serve(vantrel_process_start::Process& process) {
  ServerHooks hooks;
  hooks.on_serving = [&process] {
    allocate_for_serving();
    process.tasks().spawn("heap hand-back", hand_back_when_quiet());
    process.tasks().spawn("code hand-back", hand_back_start_up_code());
  };
  return run_server_with(process, std::move(hooks));
}

}  // namespace

// The daemon's whole life. TLS needs no provider installed here: OpenSSL under gRPC sets itself up on
// first use. The main thread then waits in the shared start-up for the stop (this system has no
// application run loop of its own to run there), while the runtime's threads run `run_server`.
int main(char** argv) {
  // Before anything else: the environment and the namespaces the daemon may enforce from.
  if (auto refusal = clean_start::start_clean(argv)) {
    std::fprintf(stderr, "VantrelDaemon server exited with error: %s\n", refusal->c_str());
    return 1;
  }
  raise_descriptor_limit();
  // Every worker thread would otherwise get a malloc arena of its own. Four keep the resident set of an
  // idle daemon as small as two did (0.2 MB more), and let the start-up's store readers and the list
  // encoders (four threads each) allocate without waiting on each other's arena lock: with two, that
  // wait was a fifth of a large catalog's start.
  ::mallopt(M_ARENA_MAX, 4);
  // While the daemon starts, blocks of 128 KiB and more (a store's text, the answer to a large list, a
  // start-up's row tables) get pages of their own, handed back when freed. Left to itself glibc raises this
  // bound to the largest block freed so far (up to 32 MiB), and such blocks then come from the heap, where
  // what is freed around the blocks that stay (a profile read at start-up among its parse's garbage) is held
  // for the life of the daemon. Once it serves, `allocate_for_serving` raises the bound.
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
  // The coroutine pool runs handlers' bodies and background tasks, none of which blocks: a per-user
  // daemon's requests come a few at a time, and the start-up's readers and the list encoders run on
  // threads of their own. Four at most; a thread a core beyond that only adds idle threads.
  spec.runtime.worker_threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // Store writes wait on the disk on the blocking pool (one thread each while its write runs or a
  // write covering it does): eight let that many concurrent writers share one write.
  spec.runtime.blocking_threads = 8;
  spec.stop_signals = {SIGTERM, SIGINT};
  spec.failure_message = "VantrelDaemon server exited with error";
  spec.log_target = "vantrel_daemon_server";
  spec.non_dumpable = true;
  return vantrel_process_start::run_process(spec, serve);
}

}  // namespace vantrel_daemon_server

int main(int, char** argv) {
  return vantrel_daemon_server::main(argv);
}
