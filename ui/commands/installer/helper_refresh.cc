#include "ui/commands/installer/helper_refresh.h"

#include <algorithm>
#include <charconv>

#include "shared/runtime/unicode.h"

namespace vantrel_ui_commands::helper_refresh {
namespace {

std::optional<std::vector<std::uint64_t>> pieces(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || piece.size() > 18 || piece.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    std::uint64_t n = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), n);
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_lists(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    auto x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool alnum_only(std::string_view s, bool dots) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [dots](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (dots && c == '.');
  });
}

}  // namespace

std::optional<HelperVersion> HelperVersion::parse(std::string_view short_text, std::string_view build_text) {
  auto s = pieces(short_text);
  auto b = pieces(build_text);
  if (!s || !b) return std::nullopt;
  return HelperVersion{std::move(*s), std::move(*b)};
}

std::optional<HelperVersion> HelperVersion::from_info_plist(std::string_view xml) {
  auto s = plist_string(xml, "CFBundleShortVersionString");
  auto b = plist_string(xml, "CFBundleVersion");
  if (!s || !b) return std::nullopt;
  return parse(*s, *b);
}

int HelperVersion::compare(const HelperVersion& other) const {
  if (int c = compare_lists(short_version, other.short_version)) return c;
  return compare_lists(build, other.build);
}

std::optional<std::string> plist_string(std::string_view xml, std::string_view key) {
  std::string needle = "<key>" + std::string(key) + "</key>";
  auto at = xml.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = vantrel_runtime::trim_start_white_space(xml.substr(at + needle.size()));
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(vantrel_runtime::trim_white_space(rest.substr(0, end)));
}

RefreshDecision refresh_decision(bool signed_required, const std::optional<HelperVersion>& installed,
                                 const std::optional<HelperVersion>& app_copy, int signature) {
  if (!app_copy) return RefreshDecision::AppCopyVersionUnreadable;
  if (installed) {
    int c = installed->compare(*app_copy);
    if (c == 0) return RefreshDecision::UpToDate;
    if (c > 0) return RefreshDecision::InstalledIsNewer;
  }
  if (signature == 0) return RefreshDecision::Refresh;
  if (signature == 1) return signed_required ? RefreshDecision::UnsignedBuild : RefreshDecision::Refresh;
  return RefreshDecision::AppCopyUntrusted;
}

bool root_copy_waits_for_a_reinstall(bool team_missing, const std::optional<HelperVersion>& root,
                                     const std::optional<HelperVersion>& app_copy) {
  return team_missing && app_copy && (!root || root->compare(*app_copy) < 0);
}

bool is_team_identifier(std::string_view text) {
  return alnum_only(text, false);
}

std::optional<std::string> team_requirement(std::string_view bundle_id, std::string_view team) {
  if (!alnum_only(bundle_id, true) || !is_team_identifier(team)) return std::nullopt;
  return "anchor apple generic and identifier \"" + std::string(bundle_id) +
         "\" and certificate leaf[subject.OU] = \"" + std::string(team) + "\"";
}

std::optional<std::string> team_identifier_in(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("TeamIdentifier=")) {
      auto value = vantrel_runtime::trim_white_space(line.substr(15));
      if (is_team_identifier(value)) return std::string(value);
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vantrel_ui_commands::helper_refresh
