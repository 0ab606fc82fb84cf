// The desktop application's own log when it does not run the full telemetry stack: every record to
// standard output and to a log file in the application's log folder, the folder the diagnostics
// archive packs. The file is owner-only and holds at most 2 MiB; when a line would make it larger it
// becomes "vantrel.previous.log" (replacing the one before) and a new file begins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/runtime/error.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_ui_shell::log_facility {

namespace fs = std::filesystem;

inline constexpr std::uintmax_t kMaxFileBytes = 2097152;
inline constexpr std::string_view kFileName = "vantrel.log";
inline constexpr std::string_view kPreviousFileName = "vantrel.previous.log";

// The application's log folder: $XDG_DATA_HOME/"com.vantrel.vantrelui"/"logs" (an XDG value that is
// not absolute is ignored), default home/".local/share/com.vantrel.vantrelui/logs"; nothing when the
// home folder is unknown.
std::optional<fs::path> app_log_dir();

// The file sink: JSON lines appended to `dir`/"vantrel.log", the folder made owner-only when this
// creates it, the file opened without following a link and narrowed to 0600. Error: the folder or
// the file could not be made or opened.
vantrel_runtime::Result<std::unique_ptr<vantrel_types::logging::Sink>> file_sink(
    const fs::path& dir, std::uintmax_t max_bytes = kMaxFileBytes);

// Builds the console sink and the file sink in `dir` (none: the console alone) and registers them as the
// process's log facility (they then log once the consent-gated export has started, with or without an export
// layer). Errors: the file's, or "the log facility is registered already" when the process has one
// or already logs.
vantrel_runtime::Result<void> register_log_facility(std::string_view component,
                                                    const std::optional<fs::path>& dir);

}  // namespace vantrel_ui_shell::log_facility
