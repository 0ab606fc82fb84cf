// Classification helpers of block entries: regular-expression syntax, plain domains and hosts with a
// path, page links with a query, URL-prefix fragments, URL hosts and the always-reachable test.
//
// Thin adapters over the policy core's entry helpers (the core holds the rules), plus the URL host
// parsing the matcher needs.
#pragma once

#include <cstddef>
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

// ---- Entries no name or pattern can be --------------------------------------------------------
//
// Entries are kept as the user wrote them (the matcher trims and folds case as it reads them), but
// some can never name or match anything and are refused when they come in. Rows stored before are
// read as they are.

// The longest entry taken, in bytes (ours): longer than any URL a browser opens (2 MiB), any DNS
// name (253) or program path (4,096), and far past what one pattern compiles within its budget.
inline constexpr std::size_t kMaxEntryBytes = 2'097'152;

// What an entry names: a host, URL or service pattern (no control character is part of one), or a
// program or file (a Linux file name may hold any byte but NUL).
enum class EntryText { NameOrPattern, ProgramOrFile };

// Why `entry` can be no name or pattern at all: "holds a NUL byte", "holds a control character"
// (a byte 1 to 31 or 127 anywhere, a line break or tab at either end included; only for
// NameOrPattern) or "is longer than 2097152 bytes". Nothing when it may be one.
std::optional<std::string> impossible_entry(std::string_view entry, EntryText text);

}  // namespace vantrel_core::entry_forms
