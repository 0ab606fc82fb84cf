#include "core/enforcement_reach.h"

#include "core/browser_json.h"
#include "core/constants.h"
#include "core/text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core {
namespace enforcement_reach {
namespace {

bool any_true_member(const nlohmann::json& obj, std::initializer_list<std::string_view> except) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool skipped = false;
    for (auto e : except) skipped |= it.key() == e;
    if (!skipped && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool is_edge_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view page_setting_name(PageSetting s) {
  switch (s) {
    case PageSetting::YoutubeSuggestions:
      return "youtube_suggestions";
    case PageSetting::RedditDistraction:
      return "reddit_distraction";
    case PageSetting::InstagramDistraction:
      return "instagram_distraction";
    case PageSetting::YoutubeChannelRules:
      return "youtube_channel_rules";
  }
  return "";
}

std::optional<PageSetting> page_setting_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (page_setting_name(static_cast<PageSetting>(i)) == name) return static_cast<PageSetting>(i);
  }
  return std::nullopt;
}

bool switched_on(PageSetting s, const nlohmann::json& v) {
  if (!v.is_object()) return false;
  switch (s) {
    case PageSetting::YoutubeSuggestions:
      return any_true_member(v, {"add_reveal_button", "global_enable"});
    case PageSetting::RedditDistraction: {
      auto b = v.find("blocks");
      return b != v.end() && b->is_object() && any_true_member(*b, {});
    }
    case PageSetting::InstagramDistraction:
      return any_true_member(v, {});
    case PageSetting::YoutubeChannelRules:
      for (const char* k : {"blockedHandles", "blockedChannelIds", "allowedHandles", "allowedChannelIds"}) {
        auto it = v.find(k);
        if (it != v.end() && it->is_array() && !it->empty()) return true;
      }
      return false;
  }
  return false;
}

bool switched_on_in(PageSetting s, const std::vector<domain::Profile>& profiles) {
  std::optional<nlohmann::json> merged;
  switch (s) {
    case PageSetting::YoutubeSuggestions:
      merged = browser_json::merge_youtube_suggestions(profiles);
      break;
    case PageSetting::RedditDistraction:
      merged = browser_json::merge_reddit_distraction(profiles);
      break;
    case PageSetting::InstagramDistraction:
      merged = browser_json::merge_instagram_distraction(profiles);
      break;
    case PageSetting::YoutubeChannelRules:
      merged = browser_json::merge_youtube_channel_rules(profiles);
      break;
  }
  return merged && switched_on(s, *merged);
}

std::optional<std::string> web_filter_host(std::string_view entry) {
  std::string t = text::to_lower(vantrel_runtime::trim_white_space(entry));
  if (t.empty()) return std::nullopt;
  std::string_view s = t;
  if (auto p = s.find("://"); p != std::string_view::npos) s.remove_prefix(p + 3);
  if (auto cut = s.find_first_of("/?#"); cut != std::string_view::npos) {
    const auto query = s.find_first_of("?#", cut);
    const std::string_view path = s.substr(cut, (query == std::string_view::npos ? s.size() : query) - cut);
    if (path.find_first_not_of('/') != std::string_view::npos) return std::nullopt;
    s = s.substr(0, cut);
  }
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (auto colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  while (s.starts_with("*.")) s.remove_prefix(2);
  while (s.starts_with('*')) s.remove_prefix(1);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.find('.') == std::string_view::npos || !is_edge_char(s.front()) || !is_edge_char(s.back())) {
    return std::nullopt;
  }
  for (char c : s) {
    if (!is_host_char(c)) return std::nullopt;
  }
  if (s.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

}  // namespace enforcement_reach

namespace always_reachable {
bool host_is_always_reachable(std::string_view host) {
  std::string h = text::ascii_lower(vantrel_runtime::trim_white_space(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  const std::string_view domain = constants::kProductWebDomain;
  return h == domain || text::ends_with_dot_boundary(h, domain);
}
}  // namespace always_reachable

namespace adult_content {
namespace {

const domain::BlockList* find(const domain::BlockListMap& lists, std::string_view id,
                              domain::BlockListKind kind) {
  auto it = lists.find(std::string(id));
  if (it == lists.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

}  // namespace

AdultContentHosts hosts_for(TargetPlatform platform, const domain::BlockListMap& lists) {
  using domain::BlockListKind;
  AdultContentHosts out;
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {kWebsiteNsfw, kDnsNsfw}, {kWebsiteNoSafeSearch, kDnsNoSafeSearch}, {kWebsiteBypass, kDnsBypass}};
  if (is_desktop(platform)) {
    for (const auto& [web, dns] : pairs) {
      if (const auto* l = find(lists, web, BlockListKind::Websites))
        out.website_hosts.insert(l->entries.begin(), l->entries.end());
      if (const auto* l = find(lists, dns, BlockListKind::Dns))
        out.dns_hosts.insert(l->entries.begin(), l->entries.end());
    }
  } else if (platform == TargetPlatform::Android) {
    for (std::size_t i = 0; i < 2; ++i) {
      const auto* web = find(lists, pairs[i].first, BlockListKind::Websites);
      if (web != nullptr && !web->entries.empty()) {
        out.android_hosts.insert(web->entries.begin(), web->entries.end());
      } else if (const auto* dns = find(lists, pairs[i].second, BlockListKind::Dns)) {
        out.android_hosts.insert(dns->entries.begin(), dns->entries.end());
      }
    }
  }
  return out;
}

}  // namespace adult_content
}  // namespace vantrel_core
