// The catalog of known online services: parsed from a JSON document (the built-in one or a
// "catalog.json" of the same format), and used to resolve blocked service ids into domains and
// per-platform app identifiers, and a blocked app pattern back to its service.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_core::catalog {

// App identifier per platform; any may be absent.
struct PlatformApps {
  std::optional<std::string> android_id;  // package name
  std::optional<std::string> ios_id;      // bundle id
  std::optional<std::string> macos_id;    // bundle id
  std::optional<std::string> linux_id;    // process name
  std::optional<std::string> windows_id;  // executable name

  // The identifier for `platform`, if present.
  const std::optional<std::string>& for_platform(TargetPlatform platform) const;
  bool operator==(const PlatformApps&) const = default;
};

struct CatalogService {
  std::string id;
  std::string display_name;
  PlatformApps apps;
  std::vector<std::string> domains;
  std::optional<std::string> start_url;
  std::vector<std::string> page_settings;
  std::vector<std::string> sign_in_domains;
  bool operator==(const CatalogService&) const = default;
};

struct Catalog {
  std::uint32_t version = 0;
  std::unordered_map<std::string, CatalogService> services;
  // Every trimmed app identifier of every service; first claim wins.
  std::unordered_map<std::string, std::string> app_index;
  // Trimmed, ASCII-lower-cased Linux process names and Windows executable names.
  std::unordered_map<std::string, std::string> linux_index;
  std::unordered_map<std::string, std::string> windows_index;

  // Parses a catalog document. Fails with the JSON reader's error for malformed input, a missing
  // "id" or "display_name", or a key given twice.
  static vantrel_runtime::Result<Catalog> from_json(std::string_view text);

  // The id of the service an app pattern belongs to: an exact identifier, or the path-suffix
  // expression that the app block patterns produce for Linux and Windows names.
  std::optional<std::string> service_for_app(std::string_view pattern) const;

  bool operator==(const Catalog&) const = default;
};

// The built-in document (version 1, eight services).
std::string_view builtin_catalog_json();
// The built-in document parsed; it always parses.
const Catalog& builtin_catalog();

using domain::BlockListMap;
using domain::Rules;

std::set<std::string> collect_blocked_service_ids(const Rules& rules, const BlockListMap& lists);
std::set<std::string> collect_blocked_app_service_ids(const Rules& rules, const BlockListMap& lists,
                                                      const Catalog& catalog);
std::set<std::string> resolve_blocked_service_domains(const Rules& rules, const BlockListMap& lists,
                                                      const Catalog& catalog);
std::set<std::string> resolve_blocked_service_app_patterns(const Rules& rules, const BlockListMap& lists,
                                                           const Catalog& catalog, TargetPlatform platform);
// Blocked app patterns in their order, then the platform app ids of blocked services not already
// among them, sorted.
std::vector<std::string> limit_counted_app_patterns(const Rules& rules, const BlockListMap& lists,
                                                    const Catalog& catalog, TargetPlatform platform);

}  // namespace vantrel_core::catalog
