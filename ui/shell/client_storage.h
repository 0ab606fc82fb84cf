// The layout version of the desktop application's configuration folder: one file,
// "vantrel_storage_version", holding the version in decimal. Version 1 is the only layout so far.
// The check runs once per start, reports on standard error only, and never stops the start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>

#include "shared/runtime/error.h"

namespace vantrel_ui_shell::client_storage {

inline constexpr std::uint32_t kSupportedVersion = 1;
inline constexpr const char* kVersionFileName = "vantrel_storage_version";

// Resolves the application's configuration folder, or says why it cannot.
using ConfigDirResolver = std::function<vantrel_runtime::Result<std::filesystem::path>()>;

// The application's configuration folder as the platform's paths name it:
// "~/.config/com.vantrel.vantrelui", whatever XDG_CONFIG_HOME says.
vantrel_runtime::Result<std::filesystem::path> default_config_dir();

// An earlier build kept the configuration folder (the sign-in files among it) at
// "$XDG_CONFIG_HOME/com.vantrel.vantrelui" when the variable moved it. Moves that folder to
// `to` when nothing is there yet (a rename, else a copy and the removal of the old one), so the
// window goes on signed in; true when it moved. Nothing to move, or a folder already at `to`, is
// false (a removal from this computer erases the old folder with the rest).
vantrel_runtime::Result<bool> adopt_moved_config_dir(const std::filesystem::path& moved,
                                                     const std::filesystem::path& to);
// The same for this process: the folder below its XDG_CONFIG_HOME, to default_config_dir().
vantrel_runtime::Result<bool> adopt_moved_config_dir();

vantrel_runtime::Result<std::filesystem::path> version_path(const ConfigDirResolver& resolve);

// The version a file's content states: surrounding white space removed, then an unsigned 32-bit
// decimal number with an optional leading "+"; 0 for anything else.
std::uint32_t parse_version(std::string_view content);

// The version read (0 when the folder cannot be resolved or the file cannot be read), then:
// newer than supported: a line on `err`, nothing touched; 1: nothing; 0: "1" written.
void check(const ConfigDirResolver& resolve, std::ostream& err);

}  // namespace vantrel_ui_shell::client_storage
