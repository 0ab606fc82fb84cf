#include "safari_extension/url_matcher.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::url_matcher {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::url_matcher";
constexpr int64_t kRegexMemory = 64ll * 1024 * 1024;

std::unordered_set<std::string> names(const nlohmann::json& rules, const char* key) {
  std::unordered_set<std::string> out;
  auto it = rules.find(key);
  if (it == rules.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    out.insert(v.get<std::string>());
  }
  return out;
}

std::shared_ptr<const RE2> compile(const nlohmann::json& rules, const char* key) {
  auto it = rules.find(key);
  if (it == rules.end() || !it->is_array() || it->empty()) return nullptr;
  std::string pattern = "^(";
  bool first = true;
  for (const auto& v : *it) {
    if (!v.is_string()) return nullptr;
    if (!first) pattern += '|';
    pattern += v.get<std::string>();
    first = false;
  }
  pattern += ")$";
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMemory);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) {
    VLOG_ERROR(kTarget, "invalid combined regex", {"list", key},
               {"error_code", static_cast<int>(re->error_code())});
    return nullptr;
  }
  return re;
}
}  // namespace

void UrlBlockMatcher::rebuild(const nlohmann::json& rules) {
  blocked_domains_ = names(rules, "domainLiterals");
  for (auto& p : names(rules, "priorityDomainLiterals")) blocked_domains_.insert(p);
  blocked_urls_ = names(rules, "urlLiterals");
  combined_regex_ = compile(rules, "regexFragments");
  exception_domains_ = names(rules, "exceptionDomainLiterals");
  exception_urls_ = names(rules, "exceptionUrlLiterals");
  exception_regex_ = compile(rules, "exceptionRegexFragments");
}

bool UrlBlockMatcher::matches(std::string_view url) const {
  const std::string key(url);
  auto host = host_from_url(url);
  if (exception_urls_.contains(key)) return false;
  if (host && host_matches_domain_set(*host, exception_domains_)) return false;
  if (exception_regex_ && RE2::PartialMatch(url, *exception_regex_)) return false;
  if (blocked_urls_.contains(key)) return true;
  if (host && host_matches_domain_set(*host, blocked_domains_)) return true;
  return combined_regex_ && RE2::PartialMatch(url, *combined_regex_);
}

std::optional<std::string_view> UrlBlockMatcher::host_from_url(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  if (auto user = rest.rfind('@'); user != std::string_view::npos) rest.remove_prefix(user + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool UrlBlockMatcher::is_ipv4_literal(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (part.size() > 1 && part.front() == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool UrlBlockMatcher::host_matches_domain_set(std::string_view host,
                                              const std::unordered_set<std::string>& set) {
  if (set.empty()) return false;
  if (set.contains(std::string(host))) return true;
  if (is_ipv4_literal(host)) return false;
  for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    if (set.contains(std::string(host.substr(dot + 1)))) return true;
  }
  return false;
}

}  // namespace vantrel_safari_extension::url_matcher
