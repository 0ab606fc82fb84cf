// How many cores gRPC sizes its own thread pools for, in the daemon and in the root helper.
//
// gRPC sizes its pools (the event engine's reserve threads, the callback API's polling threads, its
// executors) from gpr_cpu_num_cores(), the machine's core count, which ignores the process's CPU
// affinity and has no setting of its own. Each reaction of a call (the request, each read, the
// finish) wakes one of those threads, and with many of them a call's steps land on a different
// sleeping thread each time. The daemon serves one user's desktop app, its command line and the
// browser add-ons, a few callers at once; the helper's control plane serves a heartbeat every 10 s
// and an occasional policy push. These definitions take the place of the library's (the
// executable's symbols come first when the dynamic linker binds libgrpc's calls), so gRPC sees at
// most VANTREL_GRPC_CORES cores, fewer when the process may run on fewer. Each executable that
// compiles this file gives its own cap; the processes' own workers are sized on their own.
//
// gpr_cpu_current_cpu() is defined beside it because the library's version refuses (and logs an
// error for) any CPU number at or above the core count; gRPC only picks a shard for per-CPU counters
// with it, so the CPU number is folded into range.
#include <grpc/support/cpu.h>
#include <sched.h>

#include <algorithm>

#ifndef VANTREL_GRPC_CORES
#error "an executable compiling grpc_cores.cc defines VANTREL_GRPC_CORES, the cores gRPC may size for"
#endif

namespace {

constexpr unsigned kGrpcCores = VANTREL_GRPC_CORES;
static_assert(kGrpcCores >= 1);

unsigned cores_for_grpc() {
  static const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp<unsigned>(static_cast<unsigned>(allowed), 1, kGrpcCores);
  }();
  return cores;
}

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) {
  return cores_for_grpc();
}

extern "C" unsigned gpr_cpu_current_cpu(void) {
  int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % cores_for_grpc();
}
