// The installation chores of every start: once the window exists, a detached thread records where
// the application is installed, refreshes a stale copy of the daemon, installs the native-messaging
// host and installs the location agent, each once and whatever the others returned. Each failure is
// one warning line; nothing stops the application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "shared/runtime/error.h"

namespace vantrel_ui_shell::startup_chores {

// The four chores, as the installer provides them.
class Chores {
 public:
  virtual ~Chores() = default;
  virtual vantrel_runtime::Result<void> record_where_this_app_is() = 0;
  // True when the daemon was refreshed from this application; false when it was current.
  virtual vantrel_runtime::Result<bool> refresh_stale_standard_copy() = 0;
  // True when this first start of an installed window installed the standard tier.
  virtual vantrel_runtime::Result<bool> install_standard_tier_on_first_start() { return false; }
  virtual vantrel_runtime::Result<void> install_nm_host() = 0;
  virtual vantrel_runtime::Result<void> install_location_agent() = 0;
};

// Runs the four in order on the calling thread, logging (target "app_lib") what the table of the
// start-up says: a warning per failure, an info line when the daemon was refreshed.
void run(Chores& chores);

// Runs them on a detached thread with the default stack; nothing waits for it. Error: the thread
// could not be started ("failed to spawn thread").
vantrel_runtime::Result<void> start_detached(std::shared_ptr<Chores> chores);

// This system's chores. The application records its own location; the daemon copy, the
// native-messaging host and the location agent are not installed by this build, which each chore
// says in its error.
std::shared_ptr<Chores> system_chores();
// The same with the installer's refresh of a stale standard-tier copy of the daemon.
// (and the first start's install of the standard tier).
std::shared_ptr<Chores> system_chores(
    std::function<vantrel_runtime::Result<bool>()> refresh_stale_standard_copy,
    std::function<vantrel_runtime::Result<bool>()> first_start = nullptr,
    // Whether the running executable's folder is a system installation's, whose helpers run from
    // where they are (nothing of them is copied into the home).
    std::function<bool(const std::filesystem::path& carried_dir)> in_place = nullptr);

}  // namespace vantrel_ui_shell::startup_chores
