// How far enforcement reaches: whether a per-site page setting switches anything on, which whole
// host a web filter can block for a website entry, the hosts never blocked, and the hosts the
// adult-content switch adds from the built-in lists.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"

namespace vantrel_core {

namespace enforcement_reach {

enum class PageSetting : std::uint8_t {
  YoutubeSuggestions = 0,
  RedditDistraction = 1,
  InstagramDistraction = 2,
  YoutubeChannelRules = 3,
};

// The catalog name of a page setting, and back.
std::string_view page_setting_name(PageSetting s);
std::optional<PageSetting> page_setting_from_name(std::string_view name);

bool switched_on(PageSetting s, const nlohmann::json& merged);
bool switched_on_in(PageSetting s, const std::vector<domain::Profile>& profiles);

// The whole host an entry names, or none when the entry is narrower than a host (a path) or not a
// host at all.
std::optional<std::string> web_filter_host(std::string_view entry);

}  // namespace enforcement_reach

namespace always_reachable {
// The product's own domain and its subdomains; nothing else.
bool host_is_always_reachable(std::string_view host);
}  // namespace always_reachable

namespace adult_content {

inline constexpr std::string_view kWebsiteNsfw = "builtin-website-nsfw";
inline constexpr std::string_view kDnsNsfw = "builtin-dns-nsfw";
inline constexpr std::string_view kWebsiteNoSafeSearch = "builtin-website-nosafesearch";
inline constexpr std::string_view kDnsNoSafeSearch = "builtin-dns-nosafesearch";
inline constexpr std::string_view kWebsiteBypass = "builtin-website-doh-vpn-proxy-bypass";
inline constexpr std::string_view kDnsBypass = "builtin-dns-doh-vpn-proxy-bypass";

struct AdultContentHosts {
  std::set<std::string> website_hosts;
  std::set<std::string> dns_hosts;
  std::set<std::string> android_hosts;
};

AdultContentHosts hosts_for(TargetPlatform platform, const domain::BlockListMap& lists);

}  // namespace adult_content
}  // namespace vantrel_core
