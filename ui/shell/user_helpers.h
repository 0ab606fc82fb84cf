// The two per-user helpers the application installs at every start, without a password: the
// native-messaging host (a stable copy the browsers' manifests point at, registered with
// "--register") and the location agent (a copy beside the daemon's, run as a user unit). Both are
// carried beside the application's executable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager/service_manager.h"
#include "shared/runtime/error.h"

namespace vantrel_ui_shell::user_helpers {

namespace fs = std::filesystem;

inline constexpr std::string_view kNmHost = "vantrel-nm-host";
inline constexpr std::string_view kLocationAgent = "vantrel-location-agent";

struct Places {
  fs::path carried_dir;  // the folder of the running executable
  fs::path home;
  // The carried folder is a system installation's: its programs run from there, and a copy an
  // earlier start left in bin_dir() goes.
  bool in_place = false;
  fs::path bin_dir() const { return home / ".local/lib/vantrel"; }
  fs::path log_dir() const { return home / ".local/state/vantrel/logs"; }
  fs::path unit_dir() const { return home / ".config/systemd/user"; }
};

// Runs a program with its arguments and waits; its exit status, or an error when it could not run
// or was ended by a signal (then the status is nothing).
struct RunOutcome {
  bool started = false;
  std::optional<int> exit_code;
  std::string error;
};
using Runner = std::function<RunOutcome(const fs::path& program, const std::vector<std::string>& args)>;
RunOutcome run_program(const fs::path& program, const std::vector<std::string>& args);

// In place: registers the carried host and removes a stable copy an earlier start left. Otherwise
// refreshes the stable copy when its SHA-256 differs from the carried host's (staged and renamed; a
// failed refresh is reported on standard error and the existing copy used), then registers it.
// Without a carried host nothing is done.
vantrel_runtime::Result<void> install_nm_host(const Places& places, const Runner& run = run_program);

// Copies the carried agent beside the daemon's copy (staged and renamed over the running one),
// writes its unit the same way and restarts it. In place, the unit runs the carried agent and a
// copy an earlier start left goes.
vantrel_runtime::Result<void> install_location_agent(
    const Places& places, vantrel_platform::service_manager::ServiceManager& units);

}  // namespace vantrel_ui_shell::user_helpers
