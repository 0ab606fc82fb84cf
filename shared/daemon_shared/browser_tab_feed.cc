#include "shared/daemon_shared/browser_tab_feed.h"

#include "shared/daemon_shared/addon_health.h"

namespace vantrel_daemon_shared::browser_tab_feed {

void BrowserTabFeed::set_active_url(std::string_view browser_key, std::optional<std::string_view> address) {
  auto key = addon_health::normalize_browser_key(browser_key);
  if (!key) return;
  if (address && !address->empty()) {
    auto it = urls_.find(*key);
    if (it != urls_.end() && it->second == *address) return;
    urls_[*key] = std::string(*address);
    notify_.notify_one();
    return;
  }
  if (urls_.erase(*key) > 0) notify_.notify_one();
}

std::optional<std::string> BrowserTabFeed::active_url_for_process(std::string_view process_name) const {
  auto key = addon_health::browser_key_from_process_name(process_name);
  if (!key) return std::nullopt;
  return active_url_for_family(*key);
}

std::optional<std::string> BrowserTabFeed::active_url_for_family(std::string_view family) const {
  auto it = urls_.find(std::string(family));
  if (it == urls_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vantrel_daemon_shared::browser_tab_feed
