#include "daemon/backend/storage/resource_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "daemon/backend/storage/store_files.h"
#include "platform/paths/paths.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::storage::resource_manager {
namespace {

std::atomic<const vantrel_platform::paths::Paths*> g_paths{nullptr};

vantrel_runtime::Result<ResourceManager> resolve() {
  const vantrel_platform::paths::Paths* paths = g_paths.load();
  const auto dirs = (paths != nullptr ? *paths : vantrel_platform::paths::process_paths()).daemon_dirs();
  if (!dirs) return vantrel_runtime::fail(std::string(kNoProjectDirs));
  return ResourceManager{dirs->data, dirs->config, dirs->crypto};
}

vantrel_runtime::Result<ResourceManager> created() {
  auto rm = resolve();
  if (!rm) return rm;
  for (const fs::path* dir : {&rm->data_dir, &rm->config_dir, &rm->crypto_dir}) {
    VANTREL_TRY_VOID(ensure_private_dir(*dir));
  }
  return rm;
}

vantrel_runtime::Result<fs::path> in_data(std::string_view name) {
  auto rm = VANTREL_TRY(created());
  return rm.data_dir / std::string(name);
}

}  // namespace

void use_paths_for_test(const vantrel_platform::paths::Paths* paths) {
  g_paths.store(paths);
}

vantrel_runtime::Result<ResourceManager> try_new() {
  return resolve();
}

vantrel_runtime::Result<fs::path> get_profiles_path() {
  return in_data("profiles.json");
}
vantrel_runtime::Result<fs::path> get_block_lists_path() {
  return in_data("block_lists.json");
}
vantrel_runtime::Result<fs::path> sync_state_path() {
  return in_data("vantrel_sync_state.json");
}
vantrel_runtime::Result<fs::path> sync_credential_path() {
  auto p = sync_state_path();
  if (!p) return p;
  return p->replace_filename("vantrel_sync_credential.json");
}
vantrel_runtime::Result<fs::path> vantrel_sync_config_path() {
  auto rm = VANTREL_TRY(created());
  return rm.config_dir / "vantrel_sync.json";
}
vantrel_runtime::Result<fs::path> local_dirty_path() {
  return in_data("vantrel_local_dirty.json");
}
vantrel_runtime::Result<fs::path> block_events_path() {
  return in_data("block_events.json");
}
vantrel_runtime::Result<fs::path> disguise_reports_path() {
  return in_data("disguise_reports.json");
}
vantrel_runtime::Result<fs::path> profile_activity_path() {
  return in_data("profile_activity.json");
}
vantrel_runtime::Result<fs::path> captured_networks_path() {
  return in_data("captured_networks.json");
}
vantrel_runtime::Result<fs::path> control_dns_state_path() {
  return in_data("control_dns.json");
}
vantrel_runtime::Result<fs::path> password_tries_path() {
  return in_data("password_tries.json");
}
vantrel_runtime::Result<fs::path> lock_clock_path() {
  return in_data("lock_clock.json");
}

vantrel_runtime::Result<fs::path> lock_sightings_path() {
  return in_data("lock_sightings.json");
}

vantrel_runtime::Result<fs::path> spent_approvals_path() {
  return in_data("partner_approvals.json");
}
vantrel_runtime::Result<fs::path> notification_prefs_path() {
  return in_data("notification_prefs.json");
}
vantrel_runtime::Result<fs::path> block_strictness_prefs_path() {
  return in_data("block_strictness.json");
}
vantrel_runtime::Result<fs::path> desktop_time_totals_path() {
  return in_data("window_time_totals.json");
}
vantrel_runtime::Result<fs::path> vault_device_key_path() {
  return in_data("vault_device_key.bin");
}
vantrel_runtime::Result<fs::path> browser_setup_path() {
  auto p = get_profiles_path();
  if (!p) return p;
  return p->replace_filename("browser_setup.json");
}

vantrel_runtime::Result<fs::path> vault_data_dir() {
  auto rm = VANTREL_TRY(created());
  return rm.data_dir;
}

bool account_scope_accepted(std::string_view scope) {
  if (scope.size() != 32) return false;
  for (char c : scope)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

vantrel_runtime::Result<fs::path> vault_scope_dir(std::string_view scope) {
  if (!account_scope_accepted(scope))
    return vantrel_runtime::fail("vault: refusing an unexpected account scope " +
                                 vantrel_runtime::debug_quote(scope));
  auto data = vault_data_dir();
  if (!data) return data;
  return *data / "vault" / std::string(scope);
}

vantrel_runtime::Result<fs::path> vault_key_path_for_scope(std::optional<std::string_view> scope) {
  if (!scope) {
    auto data = vault_data_dir();
    if (!data) return data;
    return *data / "vault_key.bin";
  }
  auto dir = vault_scope_dir(*scope);
  if (!dir) return dir;
  return *dir / "vault_key.bin";
}

vantrel_runtime::Result<fs::path> learned_places_path_for_scope(std::optional<std::string_view> scope) {
  if (!scope) {
    auto data = vault_data_dir();
    if (!data) return data;
    return *data / "learned_places.bin";
  }
  auto dir = vault_scope_dir(*scope);
  if (!dir) return dir;
  return *dir / "learned_places.bin";
}

}  // namespace vantrel_daemon_backend::storage::resource_manager
