// The installer of the background helpers as the synchronous commands see it: the status of the
// helper tiers, their installation and removal, and the removal of the whole application. The
// installer itself is its own module; until it is built here the application holds
// `not_installed()`, which reports nothing installed, fails every installation with the text of a
// missing carried helper and every removal with the text that there is nothing of ours to remove.
// It never answers a success it did not achieve.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"
#include "ui/commands/installer/daemon_outcomes.h"

namespace vantrel_ui_commands::daemon_installer {

// The operations that change the installation answer the state afterwards, in the record the page
// receives (`daemon_outcomes::DaemonStatus`).
// REQUIRES: calls may block on child processes and password prompts; callers run them on a thread
// that may wait. Implementations are safe to call from several threads.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual vantrel_runtime::Result<daemon_outcomes::DaemonStatus> daemon_status() = 0;
  // Whether the guarded tier (root guard and root daemon copy) is present.
  virtual bool guarded_tier_installed() = 0;
  // Whether the privileged helper's property list or executable is present.
  virtual bool privileged_helper_present() = 0;
  virtual vantrel_runtime::Result<void> install_launch_agent_files() = 0;
  // Re-installs the standard tier's copy when the carried daemon is newer and its signature is not
  // refused; true when it did. False without the standard tier or with the guarded one.
  virtual vantrel_runtime::Result<bool> refresh_stale_standard_copy() = 0;
  // The first start of an installed window (its folder signed with a key this computer knows) with
  // no tier in place installs the standard tier; true when it did.
  virtual vantrel_runtime::Result<bool> install_standard_tier_on_first_start() { return false; }
  virtual vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_system_daemon() = 0;
  virtual vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_privileged_helper() = 0;
  virtual vantrel_runtime::Result<daemon_outcomes::DaemonStatus> install_system_daemon_and_privileged() = 0;
  virtual vantrel_runtime::Result<void> uninstall_daemon() = 0;
  virtual vantrel_runtime::Result<void> uninstall_system_daemon() = 0;
  virtual vantrel_runtime::Result<void> uninstall_launch_agent() = 0;
  virtual vantrel_runtime::Result<void> run_guarded_script_as_admin(const std::vector<std::string>& args,
                                                                    const std::string& prompt) = 0;
  // Hands the DNS settings back after the helper's removal; never fails, problems are logged.
  virtual void restore_the_resolvers_the_user_had_before_the_proxy() = 0;
  virtual vantrel_runtime::Result<void> uninstall_vantrel_from_this_machine() = 0;
};

// The text of a helper that this application does not carry.
std::string missing_helper_text(std::string_view label);
// The text of a removal when nothing of ours is installed.
inline constexpr std::string_view kNothingInstalled =
    "The Vantrel background service was not installed by this application, so nothing was removed";

// The stand-in until the installer is built: see the top of this file.
std::shared_ptr<Installer> not_installed();

}  // namespace vantrel_ui_commands::daemon_installer
