#include "daemon/server/shutdown_teardown.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::shutdown_teardown {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::shutdown_teardown";

}  // namespace

asio::awaitable<void> teardown_on_shutdown(Deps deps) {
  auto helper = deps.helper;
  const bool reach_helper = !deps.recording_executor;
  if (deps.enforcement_lock_held()) {
    if (reach_helper && helper->lock_held()) {
      if (auto pinged = co_await helper->ping_for_instance_id(); !pinged)
        VLOG_WARN(kTarget, "final lock-held heartbeat to the privileged helper failed",
                  {"error", pinged.error().message});
    }
    VLOG_WARN(
        kTarget,
        "VantrelDaemon shutting down while a profile is LOCKED: leaving enforcement to the privileged helper "
        "/ service instead of tearing it down");
    co_return;
  }
  VLOG_INFO(kTarget, "VantrelDaemon shutting down: tearing down enforcement");
  deps.teardown_enforcement();
  if (deps.control_dns) co_await deps.control_dns->hand_back_on_shutdown();
  if (!reach_helper) co_return;
  if (auto cleared = co_await helper->clear_dns_policy(); !cleared)
    VLOG_WARN(kTarget, "failed to clear privileged DNS policy on shutdown",
              {"error", cleared.error().message});
  if (auto lowered = co_await helper->unblock_internet(); !lowered)
    VLOG_WARN(kTarget, "failed to lower the internet kill switch on shutdown",
              {"error", lowered.error().message});
}

}  // namespace vantrel_daemon_server::shutdown_teardown
