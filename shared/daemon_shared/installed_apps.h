// What several processes need to know about this machine's applications and processes: the
// installed applications (the desktop's entries), the running processes and their executables,
// and names of executables that say nothing about the application they belong to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_shared::installed_apps {

struct InstalledApp {
  std::string bundle_id;  // the desktop entry's file id; never empty
  std::string name;
  std::string path;  // the executable the entry runs; empty when it cannot be found
  bool operator==(const InstalledApp&) const = default;
};

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The applications of this user's desktop: the entries of $XDG_DATA_HOME (or ~/.local/share) and
// each of $XDG_DATA_DIRS, the first entry of each identifier kept, sorted by lower-cased name.
// Fails without HOME rather than scanning the system folders alone.
vantrel_runtime::Result<std::vector<InstalledApp>> discover_installed_apps(const Getenv& getenv);
vantrel_runtime::Result<std::vector<InstalledApp>> discover_installed_apps();

}  // namespace vantrel_daemon_shared::installed_apps

namespace vantrel_daemon_shared::process {

// Every process id now running, ascending; empty when /proc cannot be read.
std::vector<pid_t> list_pids(const std::filesystem::path& proc = "/proc");
// The executable of a process; none when it cannot be read, is not UTF-8 or is empty.
std::optional<std::string> executable_path(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace vantrel_daemon_shared::process

namespace vantrel_daemon_shared::windows_exe_names {

// Whether an executable's name is one of the generic names installers and launchers use
// ("setup.exe", "unins000.exe"...), compared trimmed and lower-cased.
bool is_generic_exe_name(std::string_view name);

}  // namespace vantrel_daemon_shared::windows_exe_names
