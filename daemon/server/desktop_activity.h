// The daemon's desktop activity: the tracker over the display's focus and presence, its store in the
// data directory, and the task that drives it for the daemon's life.
#pragma once

#include <memory>

#include "daemon/backend/activity/desktop_tracker.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_browser_bridge::host_facts {
struct SharedTabFeed;
}

namespace vantrel_daemon_server::desktop_activity {

// Builds the tracker (loading "window_time_totals.json"; memory only without a data directory) and
// spawns its task on `tasks`. The focus and presence sources live as long as the task.
vantrel_daemon_backend::SharedDesktopTracker start(
    vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock,
    std::shared_ptr<vantrel_daemon_browser_bridge::host_facts::SharedTabFeed> tab_feed);

}  // namespace vantrel_daemon_server::desktop_activity
