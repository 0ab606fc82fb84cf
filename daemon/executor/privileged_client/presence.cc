#include "daemon/executor/privileged_client/presence.h"

#include "daemon/executor/privileged_client/channel.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_daemon_executor::privileged_client {

void HelperPresence::saw(bool answered, std::string_view error) {
  State before;
  {
    std::lock_guard lock(mutex_);
    before = state_;
    if (answered) {
      state_ = State::Reached;
    } else if (before == State::Unknown) {
      state_ = State::Waiting;
    } else if (before == State::Reached) {
      state_ = State::Lost;
    }
    if (state_ == before) return;
  }
  switch (before) {
    case State::Unknown:
      if (!answered) {
        VLOG_NOTICE(kTarget,
                    "waiting for the root helper (vantrel-privileged-server): blocked names and the internet "
                    "switch take effect once it answers; each try's error goes to the log file");
        return;
      }
      [[fallthrough]];
    case State::Waiting:
      VLOG_NOTICE(kTarget, "the root helper answered: it enforces blocked names and the internet switch");
      return;
    case State::Reached:
      VLOG_NOTICE_WARN(
          kTarget,
          "lost the root helper (it does not answer): blocked names and the internet switch may not "
          "hold until it is back",
          {"error", error});
      return;
    case State::Lost:
      VLOG_NOTICE(kTarget,
                  "the root helper is back: it enforces blocked names and the internet switch again");
      return;
  }
}

HelperPresence::State HelperPresence::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace vantrel_daemon_executor::privileged_client
