#include "daemon/backend/activity/app_catalog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::app_catalog {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::app_catalog";
using vantrel_core::catalog::Catalog;
using vantrel_runtime::Json;

// `into` keeps its entries in order and gains those of `more` it lacks.
void add_missing(Json& into, const Json& more) {
  if (!more.is_array()) return;
  if (!into.is_array()) into = Json::array();
  for (const auto& v : more)
    if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

void log_loaded(const Catalog& c, std::string_view source) {
  VLOG_INFO(kTarget, "Loaded app catalog v" + std::to_string(c.version) + " with " +
                         std::to_string(c.services.size()) + " service(s) from " + std::string(source));
}

}  // namespace

vantrel_runtime::Result<Catalog> merged_over_builtin(std::string_view override_text) {
  VANTREL_TRY(Catalog::from_json(override_text));  // the override must be a catalog on its own
  auto base = VANTREL_TRY(vantrel_runtime::parse_strict(vantrel_core::catalog::builtin_catalog_json()));
  const auto over = VANTREL_TRY(vantrel_runtime::parse_strict(override_text));
  if (over.contains("version")) base["version"] = over["version"];
  auto& services = base["services"];
  if (over.contains("services") && over["services"].is_array()) {
    for (const auto& s : over["services"]) {
      auto same = std::find_if(services.begin(), services.end(),
                               [&](const Json& b) { return b.value("id", "") == s.value("id", ""); });
      if (same == services.end()) {
        services.push_back(s);
        continue;
      }
      auto& b = *same;
      for (const char* key : {"display_name", "start_url", "page_settings"})
        if (s.contains(key)) b[key] = s[key];
      for (const char* key : {"domains", "sign_in_domains"})
        if (s.contains(key)) add_missing(b[key], s[key]);
      if (s.contains("apps") && s["apps"].is_object()) {
        if (!b.contains("apps") || !b["apps"].is_object()) b["apps"] = Json::object();
        for (const auto& [platform, id] : s["apps"].items())
          if (!b["apps"].contains(platform) || b["apps"][platform].is_null()) b["apps"][platform] = id;
      }
    }
  }
  return Catalog::from_json(vantrel_runtime::dump_json(base));
}

Catalog load_bundled_catalog() {
  const Catalog& builtin = vantrel_core::catalog::builtin_catalog();
  const char* raw = std::getenv(std::string(kOverrideDirVariable).c_str());
  const std::string dir = raw ? std::string(vantrel_runtime::trim_white_space(raw)) : std::string();
  if (dir.empty() || !vantrel_runtime::is_valid_utf8(dir)) {
    log_loaded(builtin, "built-in");
    return builtin;
  }
  const auto path = std::filesystem::path(dir) / "catalog.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    VLOG_WARN(kTarget, "App catalog not found at " + path.string() + " (cannot be read); " +
                           std::string(kOverrideDirVariable) + " is set, so the built-in catalog is kept");
    log_loaded(builtin, "built-in");
    return builtin;
  }
  auto merged = merged_over_builtin(text.str());
  if (!merged) {
    VLOG_WARN(kTarget, "App catalog from " + path.string() + " is malformed (" + merged.error().message +
                           "); the built-in catalog is kept");
    log_loaded(builtin, "built-in");
    return builtin;
  }
  log_loaded(*merged, path.string() + " over the built-in catalog");
  return std::move(*merged);
}

const Catalog& global_catalog() {
  static const Catalog catalog = load_bundled_catalog();
  return catalog;
}

}  // namespace vantrel_daemon_backend::app_catalog
