// How many cores gRPC sizes its own thread pools for, in the root helper.
//
// gRPC sizes its pools (the event engine's reserve threads, the callback API's polling threads, its
// executors) from the machine's core count as gpr_cpu_num_cores() reports it, which ignores the
// process's CPU affinity and has no setting of its own. On a 16-core machine that is some thirty
// threads serving a heartbeat every 10 s and an occasional policy push. The helper's control plane
// needs little: these definitions take the place of the library's (the executable's symbols come
// first when the dynamic linker binds libgrpc's calls), so gRPC sees at most kGrpcCores cores, fewer
// when the helper may run on fewer. The DNS proxy's workers are sized on their own (dns_proxy).
//
// gpr_cpu_current_cpu() is defined beside it because the library's version refuses (and logs an
// error for) any CPU number at or above the core count; here it only picks a shard for per-CPU
// counters, so the CPU number is folded into range.
#include <grpc/support/cpu.h>
#include <sched.h>

#include <algorithm>

namespace {

constexpr unsigned kGrpcCores = 2;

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
