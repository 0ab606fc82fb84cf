#include "daemon/server/block_info_sources.h"

#include <string>

#include "daemon/backend/enforcement_plan.h"

namespace vantrel_daemon_server::block_info_sources {

std::pair<std::uint64_t, std::uint64_t> site_seconds(
    const vantrel_daemon_backend::DesktopStatisticsSnapshot& day, std::string_view key) {
  std::uint64_t on_site = 0, total = 0;
  for (const auto& [host, seconds] : day.website_buckets) {
    total += seconds;
    if (host == key) on_site = seconds;
  }
  return {on_site, total};
}

vantrel_daemon_browser_bridge::host_facts::ProfileNamesForHost host_attribution(
    vantrel_daemon_backend::SharedProfiles profiles, vantrel_daemon_backend::SharedBlockLists block_lists) {
  return [profiles = std::move(profiles), block_lists = std::move(block_lists)](std::string_view host) {
    if (!profiles || !block_lists) return std::vector<std::string>{};
    return vantrel_daemon_backend::attribute_host(*profiles, *block_lists, host);
  };
}

vantrel_daemon_browser_bridge::host_facts::SiteSecondsForHost site_time(
    vantrel_daemon_backend::SharedDesktopTracker tracker) {
  return [tracker = std::move(tracker)](std::string_view host) -> std::pair<std::uint64_t, std::uint64_t> {
    if (!tracker) return {0, 0};
    return site_seconds(tracker->statistics_snapshot(), host);
  };
}

}  // namespace vantrel_daemon_server::block_info_sources
