// The daemon's side of one browser-bridge session: the facts the frame producer asks for (the
// current rules, whether a URL is blocked, today's statistics of a host) and the recording of what a
// client reports (add-on health, the active tab, site icons, Safari liveness, blocks).
//
// Visited URLs reach the logs only at debug level and cut to 120 bytes; everything else carries
// sizes and kinds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/frames/producer.h"
#include "daemon/browser_bridge/browser_rules.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/daemon_shared/browser_tab_feed.h"
#include "shared/daemon_shared/site_icon_store.h"

namespace vantrel_daemon_backend::block_log {
class BlockLog;
}

namespace vantrel_daemon_browser_bridge::host_facts {

namespace producer = vantrel_bridge_frames::producer;

struct SharedTabFeed {
  std::shared_mutex mutex;
  vantrel_daemon_shared::browser_tab_feed::BrowserTabFeed feed;
};
using SharedAddonHealth = vantrel_daemon_shared::addon_health::SharedAddonHealth;

using IsBlocked = std::function<bool(std::string_view url)>;
using ProfileNamesForHost = std::function<std::vector<std::string>(std::string_view host)>;
// Seconds spent today on the host, and on all sites.
using SiteSecondsForHost = std::function<std::pair<std::uint64_t, std::uint64_t>(std::string_view host)>;

// What every session shares; the optional parts may be absent.
struct SessionContext final : producer::BridgeHost {
  IsBlocked is_blocked_fn;
  std::shared_ptr<browser_rules::BrowserRulesHub> rules_hub;
  std::shared_ptr<SharedTabFeed> tab_feed;
  std::shared_ptr<SharedAddonHealth> addon_health;
  std::shared_ptr<vantrel_daemon_backend::block_log::BlockLog> block_log;
  ProfileNamesForHost profile_names_for_host;
  SiteSecondsForHost site_seconds_for_host;
  std::shared_ptr<vantrel_daemon_shared::site_icon_store::SharedSiteIconStore> site_icons;
  // The local date ("YYYY-MM-DD") block statistics are counted for; the local today when empty.
  std::function<std::string()> today;

  producer::BridgeRules rules() override;
  bool is_blocked(std::string_view url) override;
  producer::BlockInfo block_info(std::string_view host) override;
};

// The compact remaps document of one snapshot, as the browsers receive it.
std::string url_remaps_json(const browser_rules::BrowserRulesSnapshot& snapshot);

// The session's own values a record may change.
struct SessionValues {
  std::uint64_t session_id = 0;
  std::optional<std::string> browser_key;  // the health key
  bool ping_outstanding = false;
};

void apply_record(SessionContext& ctx, const producer::BridgeRecord& record, SessionValues& session,
                  std::uint64_t now_unix_ms);

void note_addon_heartbeat(vantrel_daemon_shared::addon_health::AddonHealthRegistry& registry,
                          std::string_view health_key, std::optional<bool> incognito_access_allowed,
                          std::optional<bool> focused_window_incognito, bool from_active_url);

// At most `max_bytes` of `text`, cut at a character boundary, followed by "…" when cut.
std::string cut_for_log(std::string_view text, std::size_t max_bytes);

}  // namespace vantrel_daemon_browser_bridge::host_facts
