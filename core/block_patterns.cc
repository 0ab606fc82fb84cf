#include "core/block_patterns.h"

#include <unordered_set>

#include "core/catalog.h"
#include "core/matching.h"
#include "core/text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core {

namespace app_block_patterns {
std::vector<std::string> merged_blocked_app_patterns(const domain::Rules& rules,
                                                     const domain::BlockListMap& lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view s) {
    if (seen.emplace(s).second) out.emplace_back(s);
  };
  for (const auto& a : rules.blocked_apps) add(a);
  for (const auto& id : rules.app_block_list_ids) {
    auto it = lists.find(id);
    if (it == lists.end() || it->second.kind != domain::BlockListKind::Apps) continue;
    for (const auto& e : it->second.entries) add(e);
  }
  return out;
}
}  // namespace app_block_patterns

namespace website_block_patterns {
std::vector<std::string> merged_blocked_website_patterns(const domain::Rules& rules,
                                                         const domain::BlockListMap& lists,
                                                         const catalog::Catalog& catalog) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string_view s = vantrel_runtime::trim_white_space(raw);
    if (s.empty()) return;
    std::string t(s);
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  for (const auto& w : rules.blocked_websites) add(w);
  for (const auto& id : rules.website_block_list_ids) {
    auto it = lists.find(id);
    if (it == lists.end() || it->second.kind != domain::BlockListKind::Websites) continue;
    for (const auto& e : it->second.entries) add(e);
  }
  for (const auto& d : catalog::resolve_blocked_service_domains(rules, lists, catalog))
    add(d);  // a std::set: byte order
  return out;
}
}  // namespace website_block_patterns

namespace browser_rules {

std::string normalize_rule_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

PlainRule classify_plain(std::string_view rule) {
  if (auto p = rule.find("://"); p != std::string_view::npos) rule.remove_prefix(p + 3);
  const auto slash = rule.find('/');
  if (slash == std::string_view::npos) return Host{normalize_rule_host(rule)};
  std::string host = normalize_rule_host(rule.substr(0, slash));
  std::string_view path = rule.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || host.empty()) return Host{std::move(host)};
  return HostPath{std::move(host), std::string(path)};
}

std::string escape_regex_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (std::string_view("$()*+?[\\]^{|}.").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool pattern_has_regex_syntax(std::string_view pattern) {
  return matching::has_regex_syntax(pattern);
}

std::optional<std::pair<std::string, std::string>> page_link_with_query(std::string_view rule) {
  const auto q = rule.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view before = rule.substr(0, q);
  if (pattern_has_regex_syntax(before)) return std::nullopt;
  if (auto p = before.find("://"); p != std::string_view::npos) before.remove_prefix(p + 3);
  const auto slash = before.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto classified = classify_plain(rule);
  auto* hp = std::get_if<HostPath>(&classified);
  if (hp == nullptr) return std::nullopt;
  if (hp->host.find('.') == std::string::npos) return std::nullopt;
  for (char c : hp->host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::make_pair(std::move(hp->host), std::move(hp->path));
}

std::string url_prefix_regex_fragment(std::string_view host, std::string_view path) {
  return "https?://([^/?#]*\\.)?" + escape_regex_literal(host) + "\\.?(:\\d+)?" + escape_regex_literal(path) +
         "(/[^?#]*)?([?#].*)?";
}

}  // namespace browser_rules
}  // namespace vantrel_core
