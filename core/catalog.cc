#include "core/catalog.h"

#include "core/block_patterns.h"
#include "core/constants.h"
#include "core/text.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::catalog {
namespace {

using vantrel_runtime::Json;
using vantrel_runtime::ObjectReader;

vantrel_runtime::Result<PlatformApps> read_apps(const Json& v) {
  ObjectReader r(v, "struct PlatformApps");
  PlatformApps a;
  a.android_id = r.maybe<std::string>("android");
  a.ios_id = r.maybe<std::string>("ios");
  a.macos_id = r.maybe<std::string>("macos");
  a.linux_id = r.maybe<std::string>("linux");
  a.windows_id = r.maybe<std::string>("windows");
  return r.finish(std::move(a));
}

vantrel_runtime::Result<CatalogService> read_service(const Json& v) {
  ObjectReader r(v, "struct CatalogService");
  CatalogService s;
  s.id = r.required<std::string>("id");
  s.display_name = r.required<std::string>("display_name");
  s.apps = r.with_default_with("apps", read_apps, PlatformApps{});
  s.domains = r.with_default<std::vector<std::string>>("domains");
  s.start_url = r.maybe<std::string>("start_url");
  s.page_settings = r.with_default<std::vector<std::string>>("page_settings");
  s.sign_in_domains = r.with_default<std::vector<std::string>>("sign_in_domains");
  return r.finish(std::move(s));
}

vantrel_runtime::Result<std::vector<CatalogService>> read_services(const Json& v) {
  return vantrel_runtime::read_list_of<CatalogService>(v, read_service);
}

// Unescapes the rest of a path-suffix expression; none when it holds an unescaped metacharacter
// (or "/"), a bad escape, or, for Windows names, an escaped backslash.
std::optional<std::string> unescape_suffix(std::string_view rest, bool windows) {
  constexpr std::string_view kEscapable = "$()*+.?[]\\^{}|";
  constexpr std::string_view kForbidden = "$()*+./?[]^{}|";
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '\\') {
      if (i + 1 >= rest.size()) return std::nullopt;
      const char n = rest[++i];
      if (kEscapable.find(n) == std::string_view::npos) return std::nullopt;
      if (windows && n == '\\') return std::nullopt;
      out.push_back(n);
    } else if (kForbidden.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void claim(std::unordered_map<std::string, std::string>& index, std::string key, const std::string& id) {
  if (!key.empty()) index.emplace(std::move(key), id);
}

std::optional<std::string> lookup(const std::unordered_map<std::string, std::string>& index,
                                  const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const std::optional<std::string>& PlatformApps::for_platform(TargetPlatform platform) const {
  switch (platform) {
    case TargetPlatform::Linux:
      return linux_id;
    case TargetPlatform::Macos:
      return macos_id;
    case TargetPlatform::Windows:
      return windows_id;
    case TargetPlatform::Android:
      return android_id;
    case TargetPlatform::Ios:
      return ios_id;
  }
  return linux_id;
}

vantrel_runtime::Result<Catalog> Catalog::from_json(std::string_view text) {
  ObjectReader r = ObjectReader::parse(text, "struct CatalogFile");
  const auto version = r.with_default<std::uint32_t>("version", 0);
  auto services = r.with_default_with("services", read_services, std::vector<CatalogService>{});
  if (!r.ok()) return std::unexpected(*r.error());

  Catalog c;
  c.version = version;
  for (const auto& s : services) {
    const std::optional<std::string>* ids[] = {&s.apps.android_id, &s.apps.ios_id, &s.apps.macos_id,
                                               &s.apps.linux_id, &s.apps.windows_id};
    for (const auto* id : ids) {
      if (*id) claim(c.app_index, std::string(vantrel_runtime::trim_white_space(**id)), s.id);
    }
    if (s.apps.linux_id)
      claim(c.linux_index, text::ascii_lower(vantrel_runtime::trim_white_space(*s.apps.linux_id)), s.id);
    if (s.apps.windows_id) {
      claim(c.windows_index, text::ascii_lower(vantrel_runtime::trim_white_space(*s.apps.windows_id)), s.id);
    }
  }
  for (auto& s : services) c.services.insert_or_assign(s.id, std::move(s));
  return c;
}

std::optional<std::string> Catalog::service_for_app(std::string_view pattern) const {
  std::optional<std::string> found = lookup(app_index, std::string(pattern));
  if (!found && pattern.size() >= 3) {
    if (pattern.starts_with(".*/") && pattern.size() > 3) {
      if (auto name = unescape_suffix(pattern.substr(3), false)) {
        found = lookup(linux_index, text::ascii_lower(*name));
        if (!found) return std::nullopt;
      }
    }
    if (!found && pattern.starts_with(".*\\\\") && pattern.size() > 4) {
      auto name = unescape_suffix(pattern.substr(4), true);
      if (!name) return std::nullopt;
      found = lookup(windows_index, text::ascii_lower(*name));
    }
  }
  if (!found) return std::nullopt;
  auto it = services.find(*found);
  if (it == services.end()) return std::nullopt;
  return it->second.id;
}

std::string_view builtin_catalog_json() {
  return constants::kBuiltinCatalogJson;
}

const Catalog& builtin_catalog() {
  static const Catalog catalog = [] {
    auto c = Catalog::from_json(builtin_catalog_json());
    return c ? std::move(*c) : Catalog{};
  }();
  return catalog;
}

std::set<std::string> collect_blocked_service_ids(const Rules& rules, const BlockListMap& lists) {
  std::set<std::string> out(rules.blocked_services.begin(), rules.blocked_services.end());
  for (const auto& id : rules.service_block_list_ids) {
    auto it = lists.find(id);
    if (it == lists.end() || it->second.kind != domain::BlockListKind::Service) continue;
    out.insert(it->second.entries.begin(), it->second.entries.end());
  }
  return out;
}

std::set<std::string> collect_blocked_app_service_ids(const Rules& rules, const BlockListMap& lists,
                                                      const Catalog& catalog) {
  std::set<std::string> out;
  for (const auto& pattern : app_block_patterns::merged_blocked_app_patterns(rules, lists)) {
    if (auto id = catalog.service_for_app(pattern)) out.insert(std::move(*id));
  }
  return out;
}

std::set<std::string> resolve_blocked_service_domains(const Rules& rules, const BlockListMap& lists,
                                                      const Catalog& catalog) {
  std::set<std::string> out;
  if (catalog.services.empty()) return out;
  std::set<std::string> ids = collect_blocked_service_ids(rules, lists);
  if (!rules.blocked_apps.empty() || !rules.app_block_list_ids.empty()) {
    ids.merge(collect_blocked_app_service_ids(rules, lists, catalog));
  }
  for (const auto& id : ids) {
    auto it = catalog.services.find(id);
    if (it != catalog.services.end()) out.insert(it->second.domains.begin(), it->second.domains.end());
  }
  return out;
}

std::set<std::string> resolve_blocked_service_app_patterns(const Rules& rules, const BlockListMap& lists,
                                                           const Catalog& catalog, TargetPlatform platform) {
  std::set<std::string> out;
  for (const auto& id : collect_blocked_service_ids(rules, lists)) {
    auto it = catalog.services.find(id);
    if (it == catalog.services.end()) continue;
    if (const auto& app = it->second.apps.for_platform(platform)) out.insert(*app);
  }
  return out;
}

std::vector<std::string> limit_counted_app_patterns(const Rules& rules, const BlockListMap& lists,
                                                    const Catalog& catalog, TargetPlatform platform) {
  std::vector<std::string> out = app_block_patterns::merged_blocked_app_patterns(rules, lists);
  const std::set<std::string> present(out.begin(), out.end());
  for (const auto& app : resolve_blocked_service_app_patterns(rules, lists, catalog, platform)) {
    if (!present.contains(app)) out.push_back(app);
  }
  return out;
}

}  // namespace vantrel_core::catalog
