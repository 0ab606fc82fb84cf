#include "daemon/server/desktop_activity.h"

#include <cstdlib>
#include <shared_mutex>

#include "daemon/backend/storage/resource_manager.h"
#include "daemon/browser_bridge/host_facts.h"
#include "platform/focus/focus_source.h"
#include "shared/daemon_shared/focus_health.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::desktop_activity {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_desktop";

asio::awaitable<void> drive(vantrel_daemon_backend::SharedDesktopTracker tracker,
                            std::shared_ptr<vantrel_platform::focus::FocusSource> focus,
                            std::shared_ptr<vantrel_platform::focus::PresenceSource> presence,
                            vantrel_runtime::Clock& clock) {
  co_await tracker->run(*focus, *presence, clock);
}
}  // namespace

vantrel_daemon_backend::SharedDesktopTracker start(
    vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock,
    std::shared_ptr<vantrel_daemon_browser_bridge::host_facts::SharedTabFeed> tab_feed) {
  namespace backend = vantrel_daemon_backend;
  if (std::getenv("VANTREL_DAEMON_DESKTOP"))
    VLOG_WARN(kTarget,
              "vantrel_daemon_desktop: VANTREL_DAEMON_DESKTOP is set but IGNORED in a release build — "
              "the real platform probe is being used");
  backend::TrackerOptions options;
  if (auto path = backend::storage::resource_manager::desktop_time_totals_path()) {
    options.store_path = *path;
  } else {
    VLOG_WARN(kTarget, "desktop usage is in memory only this run", {"error", path.error().message});
  }
  options.health = vantrel_daemon_shared::focus_health::FocusTrackingHealth::shared();
  // Days and hours follow the system's zone when it changes (a journey, timedatectl).
  options.zone_source = [] { return std::optional<backend::LocalZone>(backend::LocalZone::system()); };
  if (tab_feed) {
    options.active_url = [tab_feed](std::string_view process_name) {
      std::shared_lock lock(tab_feed->mutex);
      return tab_feed->feed.active_url_for_process(process_name);
    };
    options.tab_changes = &tab_feed->feed.notify();
  }
  const auto now = clock.now_unix_ms();
  auto tracker = std::make_shared<backend::DesktopTracker>(std::move(options),
                                                           now > 0 ? static_cast<std::uint64_t>(now) : 0);
  namespace pf = vantrel_platform::focus;
  // A Wayland session tells its focus over the accessibility bus; X11 (and XWayland without one)
  // through the display's window properties.
  std::shared_ptr<pf::FocusSource> focus;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    auto atspi = pf::atspi_focus_source();
    if (atspi->capability() != pf::Capability::Unavailable) {
      focus = std::move(atspi);
      VLOG_INFO(kTarget, "vantrel_daemon_desktop: using the AT-SPI focus source", {"capability", "Full"});
    }
  }
  if (!focus) {
    focus = pf::x11_focus_source();
    VLOG_INFO(kTarget, "vantrel_daemon_desktop: using the X11 focus source",
              {"capability", focus->capability() == pf::Capability::Unavailable ? "Unavailable" : "Full"});
  }
  std::shared_ptr<pf::PresenceSource> presence = pf::x11_presence_source();
  tasks.spawn("desktop tracker", drive(tracker, std::move(focus), std::move(presence), clock));
  return tracker;
}

}  // namespace vantrel_daemon_server::desktop_activity
