#include "core/website_icon.h"

#include "core/app_icon.h"
#include "core/text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::website_icon {
namespace {

bool lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void strip_trailing(std::string& s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
}

}  // namespace

std::string site_icon_key(std::string_view host) {
  std::string s = text::to_lower(vantrel_runtime::trim_white_space(host));
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  if (s.starts_with("www.")) s.erase(0, 4);
  return s;
}

std::optional<std::string> bare_site_host(std::string_view entry) {
  std::string_view t = vantrel_runtime::trim_white_space(entry);
  if (auto p = t.find("://"); p != std::string_view::npos) t.remove_prefix(p + 3);
  std::string s = text::to_lower(t);
  strip_trailing(s, '/');
  if (auto q = s.find('?'); q != std::string::npos) {
    if (q == 0 || s.substr(0, q).find('.') == std::string::npos) return std::nullopt;
    s.resize(q);
  }
  strip_trailing(s, '.');
  if (s.empty() || !lower_alnum(s.front()) || !lower_alnum(s.back())) return std::nullopt;
  for (char c : s) {
    if (!lower_alnum(c) && c != '.' && c != '-') return std::nullopt;
  }
  return s;
}

std::optional<std::string> entry_host(std::string_view entry) {
  auto host = bare_site_host(entry);
  if (!host) {
    std::string s = text::to_lower(vantrel_runtime::trim_white_space(entry));
    if (s.starts_with("https://")) {
      s.erase(0, 8);
    } else if (s.starts_with("http://")) {
      s.erase(0, 7);
    }
    if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
    if (auto q = s.find('?'); q != std::string::npos) s.resize(q);
    strip_trailing(s, '.');
    host = bare_site_host(vantrel_runtime::trim_white_space(s));
  }
  if (!host || host->find('.') == std::string::npos) return std::nullopt;
  std::string key = site_icon_key(*host);
  if (key.empty()) return std::nullopt;
  return key;
}

std::set<std::string> hosts_named_by(
    std::initializer_list<std::reference_wrapper<const domain::EntryList>> entry_lists) {
  std::set<std::string> out;
  for (const domain::EntryList& list : entry_lists) {
    for (std::string_view e : list) {
      if (auto h = entry_host(e)) out.insert(std::move(*h));
    }
  }
  return out;
}

bool is_carriable(const domain::WebsiteIcon& icon) {
  return !icon.host.empty() && icon.host == site_icon_key(icon.host) &&
         app_icon::looks_like_small_png(icon.png);
}

std::vector<domain::WebsiteIcon> sanitize(std::vector<domain::WebsiteIcon> icons,
                                          const std::set<std::string>& allowed) {
  std::vector<domain::WebsiteIcon> out;
  if (allowed.empty()) return out;
  std::set<std::string> kept;
  for (auto& icon : icons) {
    if (!allowed.contains(icon.host) || !is_carriable(icon) || !kept.insert(icon.host).second) continue;
    out.push_back(std::move(icon));
  }
  return out;
}

std::vector<domain::WebsiteIcon> merge_carried(std::vector<domain::WebsiteIcon> stored,
                                               const std::vector<domain::WebsiteIcon>& carried,
                                               const std::set<std::string>& allowed) {
  stored.insert(stored.end(), carried.begin(), carried.end());
  return sanitize(std::move(stored), allowed);
}

}  // namespace vantrel_core::website_icon
