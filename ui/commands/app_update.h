// The application's self-update on Linux. A packaged install (under /usr) is the package manager's
// to update: the check answers its hints and downloads nothing. A user's own install downloads the
// offered archive over https into its update folder, and keeps it only when its SHA-256 is the
// feed's and its detached ed25519 signature (the address + ".sig", over the whole archive, signed
// pre-hashed) holds for the release key.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/code_identity/manifest.h"
#include "shared/runtime/error.h"
#include "ui/commands/update_check.h"

namespace vantrel_ui_commands::app_update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagedArchive = "vantrel-update.tar";

struct Deps {
  std::optional<fs::path> home;
  fs::path running_executable;
  std::string version;
  std::optional<vantrel_platform::code_identity::PublicKey> key;  // nothing: this build is unsigned
  std::optional<std::string> ca_file;                             // tests: the roots to trust
  std::function<std::optional<std::string>(const char*)> getenv;
  std::optional<std::string> package_family;  // "rpm" on RPM-based systems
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

// The page's check_for_update_command: the feed, then for a user install the verified download.
update_check::UpdateInfo check_and_install(const Deps& deps);

}  // namespace vantrel_ui_commands::app_update
