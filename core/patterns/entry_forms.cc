#include "core/patterns/entry_forms.h"

#include "core/block_patterns.h"
#include "core/enforcement_reach.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::entry_forms {

bool pattern_has_regex_syntax(std::string_view entry) {
  return vantrel_core::browser_rules::pattern_has_regex_syntax(entry);
}

PlainEntry classify_plain(std::string_view entry) {
  auto rule = vantrel_core::browser_rules::classify_plain(entry);
  if (auto* hp = std::get_if<vantrel_core::browser_rules::HostPath>(&rule))
    return PlainEntry{hp->host, hp->path};
  return PlainEntry{std::get<vantrel_core::browser_rules::Host>(rule).host, {}};
}

std::optional<PlainEntry> page_link_with_query(std::string_view entry) {
  auto link = vantrel_core::browser_rules::page_link_with_query(entry);
  if (!link) return std::nullopt;
  return PlainEntry{link->first, link->second};
}

std::string url_prefix_regex_fragment(std::string_view host, std::string_view path) {
  return vantrel_core::browser_rules::url_prefix_regex_fragment(host, path);
}

std::string_view host_view_in_authority(std::string_view text) {
  // One pass instead of find_first_of, which searches the set once per byte.
  size_t end = 0;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
  std::string_view auth = text.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? auth.substr(1) : auth.substr(1, close - 1);
  }
  size_t colon = auth.find(':');
  return auth.substr(0, colon);
}

std::optional<std::string_view> host_view_from_url(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return host_view_in_authority(url.substr(at + 3));
}

std::string host_in_authority(std::string_view text) {
  return std::string(host_view_in_authority(text));
}

std::optional<std::string> host_from_url(std::string_view url) {
  auto host = host_view_from_url(url);
  if (!host) return std::nullopt;
  return std::string(*host);
}

bool host_is_always_reachable(std::string_view host) {
  return vantrel_core::always_reachable::host_is_always_reachable(host);
}

std::optional<std::string> impossible_entry(std::string_view entry, EntryText text) {
  if (entry.size() > kMaxEntryBytes) return "is longer than " + std::to_string(kMaxEntryBytes) + " bytes";
  if (entry.find('\0') != std::string_view::npos) return std::string("holds a NUL byte");
  if (text == EntryText::ProgramOrFile) return std::nullopt;
  // Also at either end: the matcher would trim a line break there, but the entry would be stored,
  // shown and synced with it.
  for (unsigned char c : entry)
    if (c < 0x20 || c == 0x7f) return std::string("holds a control character");
  return std::nullopt;
}

}  // namespace vantrel_core::entry_forms
