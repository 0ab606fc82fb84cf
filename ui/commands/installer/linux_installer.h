// The installer of the background executables on Linux, under systemd. The standard tier is the
// user's own copy of the daemon beside a user unit; the guarded tier is root's copy under
// kGuardedDir, its system units and the user unit root keeps for the user, changed only by the
// administrator tool (pkexec of kGuardedTool). The carried executables are the ones installed beside
// the running application.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_identity/manifest.h"
#include "platform/paths/paths.h"
#include "platform/service_manager/service_manager.h"
#include "shared/daemon_shared/app_removal.h"
#include "ui/commands/installer/daemon_installer.h"

namespace vantrel_ui_commands::daemon_installer {

namespace fs = std::filesystem;

// The executables the application carries (file names beside it).
inline constexpr std::string_view kDaemonExecutable = "vantrel-daemon-server";
inline constexpr std::string_view kPrivilegedExecutable = "vantrel-privileged-server";
inline constexpr std::string_view kLocationAgentExecutable = "vantrel-location-agent";

// System locations (relative to InstallerDeps::root).
inline constexpr std::string_view kGuardedDir = "usr/lib/vantrel/guarded";
inline constexpr std::string_view kGuardUnit = "vantrel-guard.service";
inline constexpr std::string_view kPrivilegedUnit = "vantrel-privileged.service";
inline constexpr std::string_view kSystemUnitDir = "etc/systemd/system";
inline constexpr std::string_view kSystemUserUnitDir = "etc/systemd/user";
inline constexpr std::string_view kGuardedTool = "usr/libexec/vantrel/vantrel-guarded";
// What `make install` records of itself (its prefix and user).
inline constexpr std::string_view kMakeInstallRecord = "etc/vantrel/install";

// The text of every guarded install while the carried copy carries no valid signature.
inline constexpr std::string_view kUnsignedText =
    "This copy of Vantrel isn't signed, so its protection can't be installed with administrator rights. "
    "Nothing was changed.";

// Per-user locations below a home directory.
struct UserLocations {
  fs::path bin_dir;      // home/".local/lib/vantrel"
  fs::path daemon;       // bin_dir/"vantrel-daemon-server"
  fs::path staged;       // bin_dir/".staged-vantrel-daemon-server"
  fs::path log_dir;      // home/".local/state/vantrel/logs"
  fs::path unit_dir;     // home/".config/systemd/user"
  fs::path daemon_unit;  // unit_dir/"vantrel-daemon.service"
  fs::path agent_unit;   // unit_dir/"vantrel-location-agent.service"
  static UserLocations of_home(const fs::path& home);
};

struct InstallerDeps {
  std::shared_ptr<vantrel_platform::service_manager::ServiceManager> user_units;
  std::shared_ptr<vantrel_platform::service_manager::ServiceManager> system_units;
  std::function<std::optional<fs::path>()> home;
  // The folder of the running executable, where the carried executables lie; nothing when unknown.
  std::function<std::optional<fs::path>()> carried_dir;
  fs::path root = "/";
  // The lock check before a removal without the administrator password.
  std::function<std::optional<std::string>(std::string_view action)> refuse_teardown;
  // Runs the administrator tool (pkexec and the installed root script); nothing on success or one
  // error text. Empty: pkexec of the installation's PREFIX/libexec/vantrel/vantrel-guarded when the
  // carried folder is PREFIX/lib/vantrel, else of root/kGuardedTool.
  std::function<vantrel_runtime::Result<void>(const std::vector<std::string>& args)> run_admin_tool;
  // Switches the daemon's control DNS off after the helper's removal.
  std::function<void()> restore_resolvers;
  // The key a carried copy must be signed with for the guarded tier; nothing: the release key or
  // this computer's install key (code_identity::known_keys).
  std::optional<vantrel_platform::code_identity::PublicKey> signing_key;
  // The user's data folder (where the lock check finds the profiles); empty: the paths layer's.
  std::function<std::optional<fs::path>()> data_dir;
  // Erases the user's product data a few seconds after the removal, detached from the application
  // (which ends meanwhile). Empty: a detached shell that waits 7 s, then removes the paths.
  std::function<void(const std::vector<fs::path>&)> erase_later;
  // Where the processes to end are looked up.
  fs::path proc = "/proc";
  // The XDG base directories this process's environment moved from their defaults, whose entries of
  // the product a removal erases too (the toolkit's data and cache, the log, what an earlier build
  // kept there). Empty: none.
  std::function<vantrel_daemon_shared::app_removal::MovedBases()> moved_bases;
};

// The XDG base directories the process's environment moves (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME), each when absolute and not its default in the home.
vantrel_daemon_shared::app_removal::MovedBases moved_bases_of_this_process();

// The text of a removal that could not put the application in the Trash.
inline constexpr std::string_view kFinishByHandText =
    "Vantrel stopped blocking and removed everything it installed. To finish, move Vantrel to the Trash.";

// Whether `carried_dir` is the application folder of a system installation (`make install`):
// PREFIX/lib/vantrel beside PREFIX/libexec/vantrel/vantrel-install-system, with the install's record
// in root/etc/vantrel. Its programs run from where they are; nothing of them is copied into a home.
bool is_system_installation(const fs::path& carried_dir, const fs::path& root = "/");

std::shared_ptr<Installer> linux_installer(InstallerDeps deps);
// This machine's installer: systemctl for both scopes, the process's home and executable folder.
std::shared_ptr<Installer> on_this_system();

// Switches the daemon's control DNS off after the helper's removal: `request` runs once on
// `executor` and is waited for at most `limit`; a failure ("control DNS was not switched off after the
// helper's removal: {error}") or no answer ("the daemon did not answer after the helper's removal") is
// logged as a warning, never returned. Blocks; never call it on `executor`'s own threads.
void switch_control_dns_off(const asio::any_io_executor& executor,
                            std::function<asio::awaitable<std::expected<void, std::string>>()> request,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// pkexec's answers of its own: the password dialog was closed (126), or the password was wrong or
// this account may not give it (127).
inline constexpr std::string_view kPasswordDismissedText =
    "The administrator password was not given, so nothing was changed.";
inline constexpr std::string_view kPasswordRefusedText =
    "The administrator password was not accepted (a wrong password, or an account that may not act as "
    "administrator), so nothing was changed.";

// pkexec's answer when no authentication agent runs in the user's session (exit code 127), and the
// page's text for it: no dialog could be shown, and how to get one.
inline constexpr std::string_view kNoAgentAnswer = "No authentication agent found";
inline constexpr std::string_view kNoPasswordDialogText =
    "No administrator password dialog could be shown: no polkit authentication agent runs in this "
    "desktop session, so nothing was changed. Start your desktop's polkit agent, or install one (for "
    "example policykit-1-gnome, lxpolkit, mate-polkit or polkit-kde-agent-1) and log in again, then try "
    "once more.";

// pkexec's outcome as the page's one text: its exit code 126 is kPasswordDismissedText, 127 without a
// line of the script's kNoPasswordDialogText when pkexec says it found no agent (kNoAgentAnswer),
// else kPasswordRefusedText; a line "vantrel-guarded: " on standard error gives the
// reason after it; else the standard error trimmed, or a fixed text when it is empty.
std::string admin_tool_failure_text(int exit_code, const std::string& standard_error);

}  // namespace vantrel_ui_commands::daemon_installer
