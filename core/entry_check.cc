#include "core/entry_check.h"

#include <re2/re2.h>

#include <variant>

#include "core/block_patterns.h"
#include "core/enforcement_reach.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::entry_check {
namespace {

namespace rules = browser_rules;

EntryVerdict refused(std::string text) {
  return EntryVerdict{std::move(text), std::nullopt};
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (vantrel_runtime::is_white_space(vantrel_runtime::decode_utf8_at(text, pos))) return true;
  }
  return false;
}

// The first character a host name cannot hold; none when every character is a letter, digit, "-",
// "_" or "." in ASCII, or outside ASCII (international names travel converted).
std::optional<char> bad_host_character(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.')
      continue;
    return c;
  }
  return std::nullopt;
}

std::string in_quotes(std::string_view text) {
  return "\u201c" + std::string(text) + "\u201d";
}

std::optional<std::string> host_problem(std::string_view host) {
  if (host.empty()) return "names no site";
  if (auto colon = host.find(':'); colon != std::string_view::npos)
    return "names a port, which is not part of a name: write " + in_quotes(host.substr(0, colon));
  if (auto bad = bad_host_character(host))
    return std::string("has a character a name cannot have: ") + in_quotes(std::string_view(&*bad, 1));
  if (host.starts_with('.') || host.find("..") != std::string_view::npos)
    return "has an empty part between dots";
  return std::nullopt;
}

}  // namespace

EntryVerdict check(EntryKind kind, std::string_view entry) {
  const auto text = vantrel_runtime::trim_white_space(entry);
  if (text.empty()) return refused("is empty");
  if (has_white_space(text)) return refused("has a space in it: an entry is one name, like news.example");
  if (rules::pattern_has_regex_syntax(text)) {
    // Read as a regular expression, the way enforcement reads it.
    re2::RE2 parsed(re2::StringPiece(text.data(), text.size()), re2::RE2::Quiet);
    if (parsed.ok()) return {};
    if (text.starts_with("*."))
      return refused("is read as a pattern, and a pattern cannot start with \u201c*\u201d: write " +
                     in_quotes(text.substr(2)) + ", which blocks its subdomains too");
    return refused("is read as a pattern, and it is not a pattern Vantrel can read (" + parsed.error() + ")");
  }
  const auto plain = rules::classify_plain(text);
  std::string host;
  bool has_path = false;
  if (const auto* h = std::get_if<rules::Host>(&plain)) {
    host = h->host;
  } else {
    const auto& hp = std::get<rules::HostPath>(plain);
    host = hp.host;
    has_path = true;
  }
  if (auto at = host.rfind('@'); at != std::string::npos)
    return refused("has a user name before the site: write " + in_quotes(host.substr(at + 1)));
  if (auto problem = host_problem(host)) return refused(*problem);
  if (kind == EntryKind::DnsName) {
    if (has_path) return refused("has a path, and a DNS name is only the name: write " + in_quotes(host));
    return {};
  }
  return EntryVerdict{std::nullopt, enforcement_reach::web_filter_host(text)};
}

}  // namespace vantrel_core::entry_check
