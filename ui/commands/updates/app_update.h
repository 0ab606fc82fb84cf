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

// The page's check_for_update_command: the feed, then for a user install the verified download.
update_check::UpdateInfo check_and_install(const Deps& deps);

}  // namespace vantrel_ui_commands::app_update
