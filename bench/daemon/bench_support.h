// What the daemon's benchmarks share: the machine's load beside each figure, percentiles, a process's
// CPU time from /proc, and a bare gRPC server in a process of its own that answers every call at once
// with given bytes, the measure of what a call to the daemon costs beyond its round trip.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/daemon/daemon_process.h"

namespace vantrel_bench {

// The machine's load (1-minute average) as "[load 0.42]": the machine may be shared.
std::string load_note();

// The value at fraction `p` (0.5: the median) of `v`; 0 for none.
double percentile(std::vector<double> v, double p);

// CPU time (user and system, all threads) a process has spent so far, in ms.
double process_cpu_ms(pid_t pid);

// A channel to the gRPC server at a Unix socket, taking answers of any size, with a subchannel of its
// own.
std::shared_ptr<grpc::Channel> channel_to(const std::filesystem::path& socket);

// The bare server: this benchmark's own executable started again, serving `answer` to every call
// until it is destroyed.
class CannedProcess {
 public:
  explicit CannedProcess(const std::string& answer);
  ~CannedProcess();
  CannedProcess(const CannedProcess&) = delete;
  CannedProcess& operator=(const CannedProcess&) = delete;

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pid_t pid() const { return pid_; }

 private:
  vantrel_tests::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "canned.sock";
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

// The child side of a CannedProcess, first thing in main: when the arguments start this process as
// one, serves until SIGTERM and gives the exit code; else nothing.
std::optional<int> serve_canned_if_asked(int argc, char** argv);

}  // namespace vantrel_bench
