// Whether the root helper answers the daemon, as a person at the terminal hears it: once that the
// daemon waits for its helper (the errors of each try go to the log file only), then its arrival, its
// loss and its return, each once as it happens. Fed by the heartbeat's pings.
//
// Threads: `saw` may be called from any thread at once.
#pragma once

#include <mutex>
#include <string_view>

namespace vantrel_daemon_executor::privileged_client {

class HelperPresence {
 public:
  enum class State { Unknown, Waiting, Reached, Lost };

  // One ping's outcome: answered, or not with `error`. Says a line when the state changes.
  void saw(bool answered, std::string_view error = {});
  State state() const;

 private:
  mutable std::mutex mutex_;  // guards state_
  State state_ = State::Unknown;
};

}  // namespace vantrel_daemon_executor::privileged_client
