#include "core/viewing_session.h"

#include <algorithm>

#include "core/enforcement_reach.h"
#include "core/text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::viewing_session {
namespace {

bool covered(std::string_view host, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
    return host == h || text::ends_with_dot_boundary(host, h);
  });
}

void push_new(std::vector<std::string>& v, std::string s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

}  // namespace

std::optional<std::string> https_host(std::string_view url) {
  std::string_view s = vantrel_runtime::trim_white_space(url);
  if (!s.starts_with("https://")) return std::nullopt;
  s.remove_prefix(8);
  const std::string_view authority = s.substr(0, s.find_first_of("#/?"));
  if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) return std::nullopt;
  auto host = enforcement_reach::web_filter_host(authority);
  if (!host || *host != text::ascii_lower(authority)) return std::nullopt;
  return host;
}

std::optional<std::pair<ViewableService, std::vector<std::string>>> with_a_site(
    const catalog::CatalogService& service) {
  std::vector<std::string> site_hosts;
  for (const auto& d : service.domains) {
    if (auto h = enforcement_reach::web_filter_host(d)) push_new(site_hosts, std::move(*h));
  }
  if (site_hosts.empty()) return std::nullopt;

  ViewableService v;
  v.id = service.id;
  v.display_name = service.display_name;
  v.start_url = "https://" + site_hosts.front() + "/";
  if (service.start_url) {
    const std::string_view trimmed = vantrel_runtime::trim_white_space(*service.start_url);
    if (auto h = https_host(trimmed); h && covered(*h, site_hosts)) v.start_url = std::string(trimmed);
  }
  std::vector<std::string> sign_in;
  for (const auto& d : service.sign_in_domains) {
    auto h = enforcement_reach::web_filter_host(d);
    if (!h || std::find(site_hosts.begin(), site_hosts.end(), *h) != site_hosts.end()) continue;
    push_new(sign_in, std::move(*h));
  }
  v.allowed_hosts = site_hosts;
  for (auto& h : sign_in) {
    if (!covered(h, site_hosts)) v.allowed_hosts.push_back(std::move(h));
  }
  v.has_ios_app = service.apps.ios_id && !vantrel_runtime::trim_white_space(*service.apps.ios_id).empty();
  return std::make_pair(std::move(v), std::move(site_hosts));
}

}  // namespace vantrel_core::viewing_session
