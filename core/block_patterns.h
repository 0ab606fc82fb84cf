// The flat pattern lists that enforcement consumes, gathered from a rule set and its block lists,
// and the helpers that read a plain website rule for the browser-rule compiler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/domain.h"

namespace vantrel_core {
namespace catalog {
struct Catalog;
}

namespace app_block_patterns {
// `blocked_apps` then the entries of the app-kind lists named by `app_block_list_ids`, as written,
// first occurrence kept.
std::vector<std::string> merged_blocked_app_patterns(const domain::Rules& rules,
                                                     const domain::BlockListMap& lists);
}  // namespace app_block_patterns

namespace website_block_patterns {
// Trimmed, non-empty website entries of the rules and their website lists (first occurrence kept),
// then the blocked services' domains in byte order.
std::vector<std::string> merged_blocked_website_patterns(const domain::Rules& rules,
                                                         const domain::BlockListMap& lists,
                                                         const catalog::Catalog& catalog);
}  // namespace website_block_patterns

namespace browser_rules {

struct Host {
  std::string host;  // possibly empty
  bool operator==(const Host&) const = default;
};
struct HostPath {
  std::string host;  // not empty
  std::string path;  // begins with "/", does not end with "/"
  bool operator==(const HostPath&) const = default;
};
using PlainRule = std::variant<Host, HostPath>;

PlainRule classify_plain(std::string_view rule);
// Trailing dots removed and ASCII letters lower-cased; nothing else.
std::string normalize_rule_host(std::string_view host);
// A backslash before each of $ ( ) * + ? [ \ ] ^ { | } and ".".
std::string escape_regex_literal(std::string_view text);
bool pattern_has_regex_syntax(std::string_view pattern);
// A plain page link whose "?" would otherwise read as regular-expression syntax: host and path
// (the path carrying the query).
std::optional<std::pair<std::string, std::string>> page_link_with_query(std::string_view rule);
// Unanchored fragment matching every http(s) URL under the host (or a subdomain) and path.
std::string url_prefix_regex_fragment(std::string_view host, std::string_view path);

}  // namespace browser_rules
}  // namespace vantrel_core
