#include "daemon/backend/storage/lockdown_store.h"

#include <limits>

#include "core/json_form.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/store_migrations.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::storage";

// A file that parses as JSON and carries a "schema_version" above the current one was written by a
// newer build; it must stay for that build to read.
bool written_by_newer_build(const fs::path& path) {
  auto text = read_store_file(path);
  if (!text) return false;
  auto doc =
      vantrel_runtime::parse_strict(*text, {.max_depth = vantrel_core::json_form::kProfileDocumentDepth});
  if (!doc || !doc->is_object()) return false;
  auto v = doc->find("schema_version");
  if (v == doc->end()) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() > kProfilesSchemaVersion;
  if (v->is_number_integer())
    return v->get<std::int64_t>() > static_cast<std::int64_t>(kProfilesSchemaVersion);
  return false;
}

}  // namespace

Profile degraded_lockdown_profile() {
  Profile p;
  p.id = std::string(kDegradedLockdownId);
  p.name = std::string(kDegradedLockdownName);
  p.enabled = true;
  p.priority = std::numeric_limits<std::uint32_t>::max();
  p.lock = vantrel_core::domain::NoneLock{};
  p.activation_condition = vantrel_core::domain::make_and({});
  p.rules.internet_blocked = true;
  p.rules.app_whitelist_mode = true;
  p.rules.search_engine_url_safe = true;
  p.rules.block_adult_content = false;
  return p;
}

ProfileMap degraded_lockdown_profiles() {
  ProfileMap m;
  m.emplace(std::string(kDegradedLockdownId), degraded_lockdown_profile());
  return m;
}

bool is_reserved_profile_id(std::string_view id) {
  return id == kDegradedLockdownId;
}

ProfileMap without_reserved_profiles(const ProfileMap& profiles) {
  ProfileMap out;
  for (const auto& [id, p] : profiles) {
    if (is_reserved_profile_id(id) || is_reserved_profile_id(p.id)) continue;
    out.emplace(id, p);
  }
  return out;
}

bool profiles_repull_owed() {
  auto path = resource_manager::get_profiles_path();
  if (!path) return false;
  return file_exists(companion(*path, "json.repull-owed"));
}

std::pair<ProfileMap, bool> lockdown_while_a_repull_is_owed(ProfileMap profiles) {
  if (!profiles.empty()) return {std::move(profiles), false};
  if (profiles_repull_owed()) {
    VLOG_ERROR(
        kTarget,
        "fail-closed ALARM: profiles.json was set aside as unreadable and no profile has been stored since; "
        "staying in degraded fully-enforcing lockdown until one is");
    return {degraded_lockdown_profiles(), true};
  }
  return {std::move(profiles), false};
}

vantrel_runtime::Result<void> set_aside_unreadable_profile_store() {
  auto path = VANTREL_TRY(resource_manager::get_profiles_path());
  const fs::path backup = companion(path, "json.bak");
  for (const fs::path* f : std::initializer_list<const fs::path*>{&path, &backup}) {
    if (written_by_newer_build(*f))
      return vantrel_runtime::fail(f->string() + " was written by a newer build of Vantrel");
  }
  std::vector<fs::path> candidates;
  for (const fs::path* f : std::initializer_list<const fs::path*>{&path, &backup}) {
    if (file_exists(*f) && !read_trusted_profiles(*f, "set-aside")) candidates.push_back(*f);
  }
  if (candidates.empty()) return {};
  const fs::path marker = companion(path, "json.repull-owed");
  if (auto r = replace_private(marker, companion(marker, "repull-owed.tmp"), ""); !r)
    return vantrel_runtime::fail(marker.string() + ": " + r.error().message);
  const std::uint64_t now = unix_ms_now();
  for (const fs::path& f : candidates) {
    if (auto r = set_aside(f, now); !r) return vantrel_runtime::fail(f.string() + ": " + r.error().message);
  }
  return {};
}

}  // namespace vantrel_daemon_backend::storage
