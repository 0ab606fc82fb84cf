// How many cores gRPC sizes its own thread pools for, in the daemon.
//
// gRPC sizes its pools (the callback API's polling threads, the event engine's threads, its
// executor) from gpr_cpu_num_cores(), the machine's core count, with no setting of its own. Each
// reaction of a call (the request, each read, the finish) wakes one of those threads, and with many
// of them a call's steps land on a different sleeping thread each time. The daemon serves one
// user's desktop app, its command line and the browser add-ons: a few callers at once. These
// definitions take the place of the library's (the executable's symbols come first when the dynamic
// linker binds libgrpc's calls), so gRPC sees at most kGrpcCores cores, fewer when the daemon may
// run on fewer. The daemon's own runtime is sized on its own (main.cc).
//
// gpr_cpu_current_cpu() is defined beside it because the library's version refuses (and logs an
// error for) any CPU number at or above the core count; gRPC only picks a shard for per-CPU counters
// with it, so the CPU number is folded into range.
#include <grpc/support/cpu.h>
#include <sched.h>

#include <algorithm>

namespace {

constexpr unsigned kGrpcCores = 4;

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
