// Classification helpers of block entries: regular-expression syntax, plain domains and hosts with a
// path, page links with a query, URL-prefix fragments, URL hosts and the always-reachable test.
//
// Thin adapters over the policy core's entry helpers (the core holds the rules), plus the URL host
// parsing the matcher needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/constants.h"

namespace vantrel_core::entry_forms {

// The product's own web domain: never blocked, always reachable under the kill switch.
inline constexpr std::string_view kProductWebDomain = vantrel_core::constants::kProductWebDomain;

struct PlainEntry {
  std::string host;  // lower case, trailing dots removed
  std::string path;  // empty for a domain entry; trailing slashes removed otherwise
  bool is_domain() const { return path.empty(); }
};

bool pattern_has_regex_syntax(std::string_view entry);
PlainEntry classify_plain(std::string_view entry);
std::optional<PlainEntry> page_link_with_query(std::string_view entry);
std::string url_prefix_regex_fragment(std::string_view host, std::string_view path);
std::optional<std::string> host_from_url(std::string_view url);
std::string host_in_authority(std::string_view text);
// The same two as views into the text, for callers that must not allocate per URL.
std::optional<std::string_view> host_view_from_url(std::string_view url);
std::string_view host_view_in_authority(std::string_view text);
bool host_is_always_reachable(std::string_view host);

}  // namespace vantrel_core::entry_forms
