// Consent markers: whether the user agreed to send diagnostics or error reports is the mere existence of a
// marker file, at a path every process computes alike; a "destination" file beside it says where
// error reports go. Both files are owner-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/runtime/error.h"

namespace vantrel_daemon_shared::consent {

namespace fs = std::filesystem;

enum class Platform { MacOs, Linux, Windows };
// The platform this build runs on.
Platform current_platform();

enum class Destination { Production, Local, Off };

struct MarkerInputs {
  Platform platform = Platform::Linux;
  std::optional<std::string> instance_dir;     // VANTREL_DAEMON_INSTANCE_DIR (raw)
  std::optional<std::string> home;             // the user's home directory
  std::optional<std::string> appdata;          // APPDATA (Windows)
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME (Linux)
};

// The inputs of this process: its platform, environment and home directory (as the platform's paths
// layer finds it). On Linux the markers lie in the daemon's configuration folder of that layer.
MarkerInputs process_inputs();

}  // namespace vantrel_daemon_shared::consent

namespace vantrel_daemon_shared::error_reports_consent {

using consent::Destination;
using consent::MarkerInputs;
namespace fs = std::filesystem;

std::optional<fs::path> resolve_marker_path(const MarkerInputs& in);
std::optional<fs::path> resolve_destination_path(const MarkerInputs& in);
std::optional<fs::path> marker_path();
std::optional<fs::path> destination_path();

// True when `path` exists and, following links, is a regular file.
bool is_granted(const fs::path& path);
// Writes the empty marker (creating its directory), or removes it. A path without a directory part
// fails with "the marker path has no directory".
vantrel_runtime::Result<void> record(const fs::path& path, bool granted);
// Production removes the file; Local and Off write "local" and "off".
vantrel_runtime::Result<void> record_destination(const fs::path& path, Destination destination);

}  // namespace vantrel_daemon_shared::error_reports_consent

namespace vantrel_daemon_shared::diagnostics_consent {

using consent::MarkerInputs;
namespace fs = std::filesystem;

std::optional<fs::path> resolve_marker_path(const MarkerInputs& in);
std::optional<fs::path> resolve_destination_path(const MarkerInputs& in);
std::optional<fs::path> marker_path();
std::optional<fs::path> destination_path();

}  // namespace vantrel_daemon_shared::diagnostics_consent
