#include "privileged/patterns/entry_forms.h"

#include "privileged/dns/text.h"

namespace vantrel_daemon_executor::entry_forms {
namespace {

constexpr std::string_view kRegexChars = "$()*+?[\\]^{|}";
constexpr std::string_view kEscapeChars = "$()*+.?[\\]^{|}";

std::string normalize_host(std::string_view host) {
  return vantrel_core::dns_text::ascii_lower(vantrel_core::dns_text::strip_trailing_dots(host));
}

std::string_view after_scheme(std::string_view entry) {
  size_t at = entry.find("://");
  return at == std::string_view::npos ? entry : entry.substr(at + 3);
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (kEscapeChars.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool pattern_has_regex_syntax(std::string_view entry) {
  return entry.find_first_of(kRegexChars) != std::string_view::npos;
}

PlainEntry classify_plain(std::string_view entry) {
  std::string_view rest = after_scheme(entry);
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    std::string host = normalize_host(rest.substr(0, slash));
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!host.empty() && !path.empty()) return PlainEntry{host, std::string(path)};
    return PlainEntry{host, {}};
  }
  return PlainEntry{normalize_host(rest), {}};
}

std::optional<PlainEntry> page_link_with_query(std::string_view entry) {
  size_t q = entry.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  if (pattern_has_regex_syntax(entry.substr(0, q))) return std::nullopt;
  std::string_view rest = after_scheme(entry.substr(0, q));
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (host.find('.') == std::string_view::npos) return std::nullopt;
  for (char c : host) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  // The path keeps its query text: classify the whole entry's remainder after the host.
  std::string_view whole = after_scheme(entry);
  std::string_view path = whole.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return PlainEntry{normalize_host(host), std::string(path)};
}

std::string url_prefix_regex_fragment(std::string_view host, std::string_view path) {
  return "https?://([^/?#]*\\.)?" + escape(host) + "\\.?(:\\d+)?" + escape(path) + "(/[^?#]*)?([?#].*)?";
}

std::string host_in_authority(std::string_view text) {
  size_t end = text.find_first_of("/?#");
  std::string_view auth = text.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    return std::string(close == std::string_view::npos ? auth.substr(1) : auth.substr(1, close - 1));
  }
  size_t colon = auth.find(':');
  return std::string(auth.substr(0, colon));
}

std::optional<std::string> host_from_url(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return host_in_authority(url.substr(at + 3));
}

bool host_is_always_reachable(std::string_view host) {
  std::string h = normalize_host(vantrel_core::dns_text::trim_white_space(host));
  if (h.empty()) return false;
  if (h == kProductWebDomain) return true;
  return h.size() > kProductWebDomain.size() + 1 && h.ends_with(kProductWebDomain) &&
         h[h.size() - kProductWebDomain.size() - 1] == '.';
}

}  // namespace vantrel_daemon_executor::entry_forms
