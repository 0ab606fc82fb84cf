#include "safari_extension/url_matcher.h"

#include <algorithm>

#include "shared/types/telemetry/log.h"

namespace vantrel_safari_extension::url_matcher {

namespace {
constexpr std::string_view kTarget = "vantrel_safari_extension::url_matcher";
constexpr int64_t kRegexMemory = 64ll * 1024 * 1024;

// The strings of one list into `out`; a list holding anything but strings counts as empty.
void add_names(const nlohmann::json& rules, const char* key, NameSet& out) {
  auto it = rules.find(key);
  if (it == rules.end() || !it->is_array()) return;
  for (const auto& v : *it)
    if (!v.is_string()) return;
  for (const auto& v : *it) out.insert(v.get<std::string>());
}

NameSet names(const nlohmann::json& rules, const char* key) {
  NameSet out;
  add_names(rules, key, out);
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
    VLOG_ERROR(kTarget, "invalid combined regex: " + re->error(), {"list", key},
               {"error_code", static_cast<int>(re->error_code())});
    return nullptr;
  }
  return re;
}
}  // namespace

void UrlBlockMatcher::rebuild(const nlohmann::json& rules) {
  blocked_domains_ = names(rules, "domainLiterals");
  add_names(rules, "priorityDomainLiterals", blocked_domains_);
  blocked_urls_ = names(rules, "urlLiterals");
  combined_regex_ = compile(rules, "regexFragments");
  rebuild_exceptions(rules);
}

void UrlBlockMatcher::rebuild_exceptions(const nlohmann::json& rules) {
  exception_domains_ = names(rules, "exceptionDomainLiterals");
  exception_urls_ = names(rules, "exceptionUrlLiterals");
  exception_regex_ = compile(rules, "exceptionRegexFragments");
}

void UrlBlockMatcher::merge_priority_and_url_literals(const nlohmann::json& rules) {
  add_names(rules, "priorityDomainLiterals", blocked_domains_);
  add_names(rules, "urlLiterals", blocked_urls_);
  auto fragments = rules.find("regexFragments");
  if (fragments != rules.end() && fragments->is_array() && !fragments->empty() &&
      std::ranges::all_of(*fragments, [](const nlohmann::json& v) { return v.is_string(); }))
    combined_regex_ = compile(rules, "regexFragments");
  rebuild_exceptions(rules);
}

bool UrlBlockMatcher::matches(std::string_view url) const {
  const re2::StringPiece text(url.data(), url.size());
  if (!exception_urls_.empty() && exception_urls_.contains(url)) return false;
  // The host is needed only when a domain list has names.
  std::optional<std::string_view> host;
  if (!exception_domains_.empty() || !blocked_domains_.empty()) host = host_from_url(url);
  if (host && host_matches_domain_set(*host, exception_domains_)) return false;
  if (exception_regex_ && RE2::PartialMatch(text, *exception_regex_)) return false;
  if (!blocked_urls_.empty() && blocked_urls_.contains(url)) return true;
  if (host && host_matches_domain_set(*host, blocked_domains_)) return true;
  return combined_regex_ && RE2::PartialMatch(text, *combined_regex_);
}

// One pass over the authority: it ends at the first "/", "?" or "#"; the host starts after its last
// "@"; then a bracketed host ends at the first "]", any other at the first ":".
std::optional<std::string_view> UrlBlockMatcher::host_from_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const char* p = url.data() + scheme + 3;
  const char* const end = url.data() + url.size();
  const char* start = p;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@') start = p + 1;
  }
  const std::string_view rest(start, static_cast<std::size_t>(p - start));
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  const auto host = rest.substr(0, rest.find(':'));
  if (host.empty()) return std::nullopt;
  return host;
}

bool UrlBlockMatcher::is_ipv4_literal(std::string_view host) {
  int parts = 0;
  const char* p = host.data();
  const char* const end = p + host.size();
  while (true) {
    // One part: one to three digits, no leading zero but "0" itself, at most 255.
    const char* const first = p;
    unsigned value = 0;
    while (p != end && *p >= '0' && *p <= '9' && p - first < 3)
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    const auto digits = p - first;
    if (digits == 0 || value > 255 || (digits > 1 && *first == '0')) return false;
    ++parts;
    if (p == end) return parts == 4;
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

bool UrlBlockMatcher::host_matches_domain_set(std::string_view host, const NameSet& set) {
  if (set.empty()) return false;
  std::size_t dots = 0;
  for (char c : host) dots += c == '.';
  // A listed name can only equal a suffix with as many dots as it has: suffixes of a dot count no
  // name of the set has are not looked up.
  if (set.has_names_with_dots(dots) && set.contains(host)) return true;
  if (dots == 3 && is_ipv4_literal(host)) return false;
  // Each text after a ".", left to right: for "a.b.c" that is "b.c", then "c"; a trailing dot's is "".
  while (dots > 0) {
    host.remove_prefix(host.find('.') + 1);
    --dots;
    if (set.has_names_with_dots(dots) && set.contains(host)) return true;
  }
  return false;
}

}  // namespace vantrel_safari_extension::url_matcher
