#include "shared/daemon_shared/focus_health.h"

#include <chrono>

namespace vantrel_daemon_shared::focus_health {

std::shared_ptr<FocusTrackingHealth> FocusTrackingHealth::shared() {
  return std::make_shared<FocusTrackingHealth>();
}

void FocusTrackingHealth::record_subscribed() {
  subscribed_.store(true, std::memory_order_relaxed);
  failures_.store(0, std::memory_order_relaxed);
  blind_since_.store(0, std::memory_order_relaxed);
}

void FocusTrackingHealth::record_subscribe_failure(std::uint64_t now_ms) {
  subscribed_.store(false, std::memory_order_relaxed);
  failures_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t unset = 0;
  // Only the first failure since the last success sets the time.
  blind_since_.compare_exchange_strong(unset, now_ms == 0 ? 1 : now_ms, std::memory_order_relaxed);
}

std::optional<std::uint64_t> FocusTrackingHealth::blind_for_ms(std::uint64_t now_ms) const {
  const std::uint64_t since = blind_since_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return now_ms > since ? now_ms - since : 0;
}

bool FocusTrackingHealth::is_blind(std::uint64_t now_ms) const {
  auto blind = blind_for_ms(now_ms);
  return blind && *blind >= kBlindAfterMs;
}

std::optional<std::string> FocusTrackingHealth::enforcement_outage_reason(
    std::uint64_t now_ms, bool website_blocking_active) const {
  if (!website_blocking_active || !is_blind(now_ms)) return std::nullopt;
  const std::uint64_t seconds = *blind_for_ms(now_ms) / 1000;
  // Each step it names is one the user can take here: the daemon is a user service that reads the
  // display variables of the user's service manager when it starts (the window hands them over when
  // it opens), and every failed attempt leaves a warning with its reason in the daemon's log: the
  // file its unit appends to when the window installed it, the user journal under `make install`.
  return "Website blocking is active but the desktop focus feed has been unavailable for " +
         std::to_string(seconds) + "s (" + std::to_string(consecutive_failures()) +
         " failed attempts), so browsers cannot be enforced. On Linux this usually means the daemon started "
         "without the graphical session's variables (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY): it takes them "
         "from your user's service manager when it starts, and the Vantrel window hands them over when it "
         "opens. Open the Vantrel window in your desktop session, then restart the daemon with `systemctl "
         "--user restart vantrel-daemon`. Why it could not attach is in its log: `grep "
         "subscribe_window_events "
         "~/.local/state/vantrel/logs/daemon.log` for the daemon the window installed, `journalctl --user -u "
         "vantrel-daemon -b | grep subscribe_window_events` for one installed with make install.";
}

std::uint64_t FocusTrackingHealth::now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vantrel_daemon_shared::focus_health
