// The application's self-update on Linux. A packaged install (under /usr) is the package manager's
// to update: the check answers its hints and downloads nothing. A user's own install downloads the
// offered archive over https into its update folder, and keeps it only when its SHA-256 is the
// feed's and its detached ed25519 signature (the address + ".sig", over the whole archive, signed
// pre-hashed) holds for the release key. The archive is a plain tar of one folder's files (the
// release folder: its executables, "vantrel.version" and the signed manifest pair). It is unpacked
// only once verified, and then only as plain files of that one folder; the unpacked folder must
// verify with the release key again, hold the offered version, and is then exchanged with the
// running folder in one step (renameat2 with RENAME_EXCHANGE), or, when root owns the running
// folder, left for the guard with a request file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_identity/manifest.h"
#include "shared/runtime/error.h"
#include "ui/commands/updates/update_check.h"

namespace vantrel_ui_commands::app_update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagedArchive = "vantrel-update.tar";
// The unpacked folder, which the guard copies when it is asked to put it in place.
inline constexpr std::string_view kStagedApp = "staged-app";
// The request to the guard: the offered version, no line end.
inline constexpr std::string_view kGuardRequest = "request";
// The application's own executable in its folder.
inline constexpr std::string_view kAppExecutable = "vantrel";
inline constexpr std::string_view kVersionFile = "vantrel.version";

struct Deps {
  std::optional<fs::path> home;
  fs::path running_executable;
  std::string version;
  std::optional<vantrel_platform::code_identity::PublicKey> key;  // nothing: this build is unsigned
  std::optional<std::string> ca_file;                             // tests: the roots to trust
  std::function<std::optional<std::string>(const char*)> getenv;
  std::optional<std::string> package_family;  // "rpm" on RPM-based systems
  // The folder the application runs from: the folder of the running executable.
  fs::path app_folder() const { return running_executable.parent_path(); }
  // Present while the guarded tier's guard is installed.
  fs::path guard_marker = "/etc/systemd/system/vantrel-guard.service";
  std::chrono::milliseconds guard_deadline{std::chrono::seconds(90)};
  std::chrono::milliseconds guard_poll{std::chrono::seconds(2)};
  static Deps of_this_system();
};

// home/".local/share/vantrel/update".
fs::path update_dir(const fs::path& home);
// Whether the running copy belongs to the system's packages.
bool packaged(const fs::path& executable);

// Downloads `url` into the update folder and keeps it as kStagedArchive only when it verifies;
// nothing is left behind otherwise.
vantrel_runtime::Result<fs::path> download_verified(const std::string& url, const std::string& sha256,
                                                    const Deps& deps);

// Unpacks the tar archive into `dest` (replaced): regular files with plain names only, besides the
// folder entry "." itself; a link, a device, a sub-folder or a name that would lead out of `dest` is
// refused and nothing is left at `dest`.
vantrel_runtime::Result<void> unpack(const fs::path& archive, const fs::path& dest);

// Copies `staged` beside `target` and exchanges the two in one step; the previous folder is then
// removed. Leftovers of an exchange that was interrupted are removed first.
vantrel_runtime::Result<void> swap_in(const fs::path& staged, const fs::path& target);
// Removes ".vantrel-update-<pid>" folders beside `target` that no running process owns: the copy of
// an exchange that stopped before it, or the previous folder of one that stopped after it.
void repair_interrupted_swaps(const fs::path& target);

// Puts a verified archive in place of the running folder, by itself or through the guard.
vantrel_runtime::Result<void> install(const fs::path& archive, const std::string& latest,
                                      const std::string& current, const Deps& deps);

// The first line of `folder`/vantrel.version; empty when unreadable.
std::string folder_version(const fs::path& folder);

// The running executable as it was when the process started (an update swaps its folder away).
fs::path where_this_app_runs_from();
// Starts `executable` anew a second from now, detached, then calls `exit`.
vantrel_runtime::Result<void> restart_into_the_installed_version(const fs::path& executable,
                                                                 const std::function<void()>& exit);

// ---- The start from a read-only mount ---------------------------------------------------------
// A copy started from a read-only file system (a mounted image or medium it was shipped on) puts
// itself into the user's install folder and starts again from there; every other start goes on.

// home/".local/opt/vantrel": where a user's own copy of the application folder is installed.
fs::path install_folder(const fs::path& home);

enum class OpenedFromTheInstaller { CopyIn, Stay, ReplaceInstalled, OpenInstalled };
// `installed_version`: nothing when no installed copy exists, empty when it has no readable version.
// CopyIn: none installed and its folder writable; Stay: none installed and not writable;
// ReplaceInstalled: the running version newer, the installed copy not root's and the folder
// writable; OpenInstalled otherwise.
OpenedFromTheInstaller opened_from_the_installer(const std::string& running_version,
                                                 const std::optional<std::string>& installed_version,
                                                 bool installed_owned_by_root, bool folder_writable);

struct ReadOnlyStart {
  fs::path running_executable;
  std::optional<fs::path> home;
  // Whether the file system holding `path` is mounted read-only (statfs); nothing when unknown.
  std::function<std::optional<bool>(const fs::path&)> read_only;
  // Whether root owns the installed copy (never replaced from a mount then).
  std::function<bool(const fs::path&)> owned_by_root;
  // The keys a copy may be signed with; empty: nothing is checked (an unsigned build).
  std::vector<vantrel_platform::code_identity::PublicKey> keys;
  // Starts the installed copy and ends this process; its failure text otherwise.
  std::function<vantrel_runtime::Result<void>(const fs::path& executable)> relaunch;
  static ReadOnlyStart of_this_process();
};

// Returns at once unless the application runs from a read-only mount. Then it copies the running
// folder into install_folder() (or replaces an older copy that is not root's, or opens the installed
// copy) and relaunches from there. A failure is "Vantrel keeps running from {folder}: {why}" on
// standard error, and the start goes on from where it is. Returns the message it wrote, if any.
std::optional<std::string> run_from_the_install_folder_when_started_read_only(const ReadOnlyStart& start);

// The page's check_for_update_command: the feed, then for a user install the verified download.
update_check::UpdateInfo check_and_install(const Deps& deps);

}  // namespace vantrel_ui_commands::app_update
