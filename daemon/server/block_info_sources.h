// What a browser's block page is told about a blocked site: the profiles whose rules block it, and
// the time spent on it today beside the time on all sites. Both are read when a page asks, from the
// backend's current profiles and the desktop tracker's day.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/catalog.h"
#include "daemon/browser_bridge/host_facts.h"

namespace vantrel_daemon_server::block_info_sources {

// Today's seconds on the site `key` exactly (0 when absent) and on all sites together.
std::pair<std::uint64_t, std::uint64_t> site_seconds(
    const vantrel_daemon_backend::DesktopStatisticsSnapshot& day, std::string_view key);

// The host attribution callback: the running profiles whose own rules block the host, sorted.
vantrel_daemon_browser_bridge::host_facts::ProfileNamesForHost host_attribution(
    vantrel_daemon_backend::SharedProfiles profiles, vantrel_daemon_backend::SharedBlockLists block_lists);

// The site-time callback over the tracker's day; zeros without a tracker.
vantrel_daemon_browser_bridge::host_facts::SiteSecondsForHost site_time(
    vantrel_daemon_backend::SharedDesktopTracker tracker);

}  // namespace vantrel_daemon_server::block_info_sources
