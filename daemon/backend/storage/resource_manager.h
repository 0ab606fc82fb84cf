// Where the daemon keeps every file about the user: one directory tree, found by one rule, and one
// path function per file. Nothing is cached: every call reads the environment again and re-creates any
// directory of the tree that has gone missing, so no file is ever opened in a half-built tree.
//
// The tree: with VANTREL_DAEMON_INSTANCE_DIR set to V (trimmed of white space, used unchanged), data in
// V/"data", configuration in V/"config" and V/"config"/"crypto". Otherwise the platform's per-user
// folders: on Linux data in $XDG_DATA_HOME/"vantrel" (default ~/.local/share/vantrel) and configuration
// in $XDG_CONFIG_HOME/"vantrel_daemon". Tests always use the instance directory.
//
// The stores hold lock passwords and keys, so every directory of the tree is created owner-only (0700)
// and an existing data directory of this user is tightened to 0700.
//
// Stateless; any thread, at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_platform::paths {
class Paths;
}

namespace vantrel_daemon_backend::storage::resource_manager {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstanceDirEnv = "VANTREL_DAEMON_INSTANCE_DIR";
inline constexpr std::string_view kNoProjectDirs = "Failed to get project directories (e.g. HOME not set)";

struct ResourceManager {
  fs::path data_dir;    // every store file except the sync configuration
  fs::path config_dir;  // the sync configuration
  fs::path crypto_dir;  // config_dir/"crypto"
};

// Replaces the platform paths every lookup reads (a fake in tests); nullptr restores the process's
// own. REQUIRES: `paths` outlives its use.
void use_paths_for_test(const vantrel_platform::paths::Paths* paths);

// Resolves the tree without creating anything. Fails with kNoProjectDirs when neither an instance
// directory nor a home directory is known.
vantrel_runtime::Result<ResourceManager> try_new();

// Each resolves the tree, creates the data, configuration and crypto directories (in that order, the
// first failure returned) and answers the file's full path.
vantrel_runtime::Result<fs::path> get_profiles_path();
vantrel_runtime::Result<fs::path> get_block_lists_path();
vantrel_runtime::Result<fs::path> sync_state_path();
vantrel_runtime::Result<fs::path> sync_credential_path();  // beside sync_state_path()
vantrel_runtime::Result<fs::path> vantrel_sync_config_path();
vantrel_runtime::Result<fs::path> local_dirty_path();
vantrel_runtime::Result<fs::path> block_events_path();
vantrel_runtime::Result<fs::path> disguise_reports_path();
vantrel_runtime::Result<fs::path> profile_activity_path();
vantrel_runtime::Result<fs::path> captured_networks_path();
vantrel_runtime::Result<fs::path> control_dns_state_path();
vantrel_runtime::Result<fs::path> password_tries_path();
// The anchor the lock clock reckons from ("lock_clock.json").
vantrel_runtime::Result<fs::path> lock_clock_path();
// When the daemon saw each lock that lapses at a time ("lock_sightings.json").
vantrel_runtime::Result<fs::path> lock_sightings_path();
// The partner approvals already spent ("partner_approvals.json").
vantrel_runtime::Result<fs::path> spent_approvals_path();
vantrel_runtime::Result<fs::path> notification_prefs_path();
vantrel_runtime::Result<fs::path> block_strictness_prefs_path();
vantrel_runtime::Result<fs::path> desktop_time_totals_path();
vantrel_runtime::Result<fs::path> vault_device_key_path();
// "browser_setup.json" beside the profile store.
vantrel_runtime::Result<fs::path> browser_setup_path();

// The data directory, after creating the tree.
vantrel_runtime::Result<fs::path> vault_data_dir();

// An account scope is accepted only in the form the vault makes it: 32 lower-case hexadecimal digits.
// A scope read back from a file becomes a path component, so nothing else may pass.
bool account_scope_accepted(std::string_view scope);

// data directory/"vault"/scope (not created here), or "vault: refusing an unexpected account scope
// \"...\"" with the scope in its quoted, escaped form.
vantrel_runtime::Result<fs::path> vault_scope_dir(std::string_view scope);
// The scope directory's "vault_key.bin", or the data directory's (the legacy unscoped key) for none.
vantrel_runtime::Result<fs::path> vault_key_path_for_scope(std::optional<std::string_view> scope);
// The same for "learned_places.bin".
vantrel_runtime::Result<fs::path> learned_places_path_for_scope(std::optional<std::string_view> scope);

}  // namespace vantrel_daemon_backend::storage::resource_manager
