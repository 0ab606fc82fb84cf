// gRPC's own error lines, limited: any local user can open connections to the helper's port and
// fail the TLS handshake at will, and each refusal is an ERROR line of the TLS library. The same
// message is written at most once per window (a minute); the next one written after a window
// carries `suppressed`, the number held back meanwhile. Lines below ERROR pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/clock.h"

namespace vantrel_privileged::grpc_log_limit {

// Decides, per cause, whether a line is written now. Thread-safe.
class Limiter {
 public:
  // At most `max_causes` causes are told apart per window; further ones share one.
  explicit Limiter(vantrel_runtime::Clock& clock, std::chrono::seconds window = std::chrono::seconds(60),
                   std::size_t max_causes = 64);

  // None when the line is held back; else the number of lines of this cause held back since the
  // last one written.
  std::optional<std::uint64_t> admit(std::string_view cause);

 private:
  struct Entry {
    vantrel_runtime::SteadyTime written;
    std::uint64_t held = 0;
  };
  vantrel_runtime::Clock& clock_;
  std::chrono::seconds window_;
  std::size_t max_causes_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Routes gRPC's log lines into the process log (target "grpc") through a Limiter on `clock`.
// Call after the logging set-up (it replaces the plain bridge installed there). `clock` must live
// for the rest of the process.
void install(vantrel_runtime::Clock& clock);

}  // namespace vantrel_privileged::grpc_log_limit
