#include "ui/commands/updates/update_check.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"

#ifndef VANTREL_PRODUCT_HOST
#define VANTREL_PRODUCT_HOST "vantrel.app"
#endif
#ifndef VANTREL_APP_VERSION
#define VANTREL_APP_VERSION "0.1.0"
#endif

namespace vantrel_ui_commands::update_check {

namespace {

using nlohmann::json;

std::string trimmed(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}

// Leading "v"s, then leading "V"s, removed.
std::string bare_version(std::string_view s) {
  std::string t = trimmed(s);
  std::size_t i = 0;
  while (i < t.size() && t[i] == 'v') ++i;
  while (i < t.size() && t[i] == 'V') ++i;
  return t.substr(i);
}

std::vector<std::uint64_t> numbers(std::string_view s) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    std::string_view piece =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t n = 0;
    std::string_view digits = piece.starts_with('+') ? piece.substr(1) : piece;
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || p != digits.data() + digits.size()) n = 0;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// A path after an origin's "/": non-empty, with none of "#", "?", "@", "\" and no "..".
bool plain_rest(std::string_view rest) {
  return !rest.empty() && rest.find_first_of("#?@\\") == std::string_view::npos &&
         rest.find("..") == std::string_view::npos;
}

std::optional<std::string> text_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return trimmed(it->get<std::string>());
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view product_host() {
  return VANTREL_PRODUCT_HOST;
}
std::string_view product_site() {
  static const std::string site = "https://" + std::string(product_host());
  return site;
}
std::string_view built_version() {
  return VANTREL_APP_VERSION;
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["currentVersion"] = current_version;
  j["latestVersion"] = opt(latest_version);
  j["updateAvailable"] = update_available;
  j["releaseUrl"] = opt(release_url);
  j["downloadUrl"] = opt(download_url);
  j["downloadSha256"] = opt(download_sha256);
  j["installedVersion"] = opt(installed_version);
  j["distroFamily"] = opt(distro_family);
  j["aptInstallHint"] = opt(apt_install_hint);
  j["dnfInstallHint"] = opt(dnf_install_hint);
  j["minSupported"] = opt(min_supported);
  j["belowMinSupported"] = below_min_supported;
  j["error"] = opt(error);
  return j;
}

Plan plan(std::string_view current_version, std::string_view os, std::optional<std::string> package_family,
          bool checks_disabled, std::optional<std::string_view> releases_address) {
  Plan p;
  p.info.current_version = std::string(current_version);
  p.info.distro_family = std::move(package_family);
  if (checks_disabled) return p;
  const std::string given = releases_address ? trimmed(*releases_address) : std::string();
  if (!given.empty()) {
    p.feed = given;
    const auto sep = given.find("://");
    if (sep != std::string::npos) {
      const std::string scheme = given.substr(0, sep);
      const std::string rest = given.substr(sep + 3);
      const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
      if ((scheme == "http" || scheme == "https") && !authority.empty() &&
          authority.find('@') == std::string::npos)
        p.info.release_origin = scheme + "://" + authority;
    }
    return p;
  }
  std::string channel;
  if (os == "macos")
    channel = "mac";
  else if (os == "linux")
    channel = p.info.distro_family == "rpm" ? "rpm" : "apt";
  else
    return p;
  p.feed = std::string(product_site()) + "/" + channel + "/version.json";
  return p;
}

UpdateInfo apply_response(UpdateInfo info, std::string_view os, std::uint16_t status, std::string_view body) {
  if (status < 200 || status > 299) {
    info.error = "update feed returned HTTP " + std::to_string(status);
    return info;
  }
  auto parsed = vantrel_runtime::parse_strict(body);
  if (!parsed) {
    info.error = "update feed is not JSON: " + parsed.error().message;
    return info;
  }
  const json& feed = *parsed;
  auto latest = feed.is_object() ? text_member(feed, "latest") : std::nullopt;
  if (!latest || latest->empty()) {
    info.error = "update feed has no `latest` version";
    return info;
  }
  info.latest_version = bare_version(*latest);
  info.update_available = is_newer(*info.latest_version, bare_version(info.current_version));
  if (auto notes = text_member(feed, "notes_url"); notes && notes->starts_with("https://"))
    info.release_url = notes;
  if (auto url = text_member(feed, "download_url")) {
    const bool under_origin = info.release_origin && url->starts_with(*info.release_origin + "/") &&
                              plain_rest(std::string_view(*url).substr(info.release_origin->size() + 1));
    if (is_download_from_vantrel(*url) || under_origin) info.download_url = url;
  }
  if (auto sha = text_member(feed, "sha256");
      sha && sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    std::string lower = *sha;
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    info.download_sha256 = lower;
  }
  if (auto min = text_member(feed, "min_supported"); min && !min->empty()) {
    info.min_supported = bare_version(*min);
    info.below_min_supported = is_newer(*info.min_supported, bare_version(info.current_version));
  }
  if (os == "linux") {
    info.apt_install_hint = std::string(kAptHint);
    info.dnf_install_hint = std::string(kDnfHint);
  }
  return info;
}

bool is_newer(std::string_view candidate, std::string_view reference) {
  const auto a = numbers(candidate), b = numbers(reference);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_download_from_vantrel(std::string_view address) {
  const std::string prefix = std::string(product_site()) + "/";
  return address.starts_with(prefix) && plain_rest(address.substr(prefix.size()));
}

bool staged_build_is_the_one_offered(std::string_view staged, std::string_view offered,
                                     std::string_view running) {
  if (offered.empty()) return false;
  if (is_newer(staged, offered) || is_newer(offered, staged)) return false;
  return is_newer(offered, running);
}

}  // namespace vantrel_ui_commands::update_check
