// The address of the tab the user is looking at, per browser family, as each family's add-on last
// reported it. The desktop-activity tracker reads it for the focused browser process.
//
// In memory only; the daemon keeps it behind a reader-writer lock (`set_active_url` under the write
// side). A change wakes one waiter of `changed`, which then reads the feed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/notify.h"

namespace vantrel_daemon_shared::browser_tab_feed {

class BrowserTabFeed {
 public:
  // Stores (non-empty address) or removes (none or empty) the address of the key's family; a key that
  // names no known family changes nothing.
  void set_active_url(std::string_view browser_key, std::optional<std::string_view> address);
  std::optional<std::string> active_url_for_process(std::string_view process_name) const;
  std::optional<std::string> active_url_for_family(std::string_view family) const;

  vantrel_runtime::Notify& notify() { return notify_; }

 private:
  std::map<std::string, std::string> urls_;
  vantrel_runtime::Notify notify_;
};

}  // namespace vantrel_daemon_shared::browser_tab_feed
