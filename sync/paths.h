// Where the sync subsystem finds its files: two resolvers the daemon installs once while it builds its
// server, the sync-state path (`vantrel_sync_state.json`) and the sync-config path (`vantrel_sync.json`).
// Each slot is set once; a later call leaves a set slot as it is. A process that installs none (the
// desktop application) reads no config file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "shared/runtime/error.h"

namespace vantrel_sync::paths {

using PathResolver = std::function<vantrel_runtime::Result<std::filesystem::path>()>;

void init_paths(PathResolver sync_state, PathResolver sync_config);

// The installed resolver's answer; nothing when none is installed.
std::optional<vantrel_runtime::Result<std::filesystem::path>> sync_state_path();
std::optional<vantrel_runtime::Result<std::filesystem::path>> sync_config_path();

}  // namespace vantrel_sync::paths
