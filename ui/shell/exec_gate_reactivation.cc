#include "ui/shell/exec_gate_reactivation.h"

namespace vantrel_ui_shell::exec_gate_reactivation {

bool approved(std::string_view state) {
  return state == "EXEC_GATE_STATE_ENABLED" || state == "EXEC_GATE_STATE_NOT_ENTITLED" ||
         state == "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS";
}

asio::awaitable<std::uint32_t> run(vantrel_runtime::Clock& clock, CapabilityRequest request,
                                   Resubmit resubmit) {
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    auto answer = co_await request();
    if (answer) {
      resubmit(*answer);
      co_return attempts;
    }
    // The error text is dropped: a daemon that is not there yet is the normal case at launch.
    co_await clock.sleep_for(kPauseAfterFailure);
    if (attempts >= kAttemptLimit) co_return attempts;
  }
}

}  // namespace vantrel_ui_shell::exec_gate_reactivation
