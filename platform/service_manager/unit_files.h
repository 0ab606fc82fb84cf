// The unit files the installer writes. The daemon's user unit keeps the daemon running against its
// own user: it restarts after any end (a kill included) after 1 s with no start limit, and it is a
// notify service with a 10 s watchdog, so a daemon that is stopped (SIGSTOP) or hangs misses its
// keep-alives and is killed and restarted. The location agent restarts only after a failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel_platform::service_manager {

inline constexpr std::string_view kDaemonUnit = "vantrel-daemon.service";
inline constexpr std::string_view kLocationAgentUnit = "vantrel-location-agent.service";

// The daemon's user unit: `executable` started with no arguments, standard output and error
// appended to "daemon.log" and "daemon.err.log" in `log_dir`.
std::string daemon_unit_text(const std::filesystem::path& executable, const std::filesystem::path& log_dir);
// The location agent's user unit: `executable` started with "--run".
std::string location_agent_unit_text(const std::filesystem::path& executable);

// `text` as one word of a unit's command line: double-quoted, with "\" and """ escaped and "%"
// doubled, so a path with blanks or specifier characters reaches the program unchanged.
std::string exec_word(std::string_view text);
// `text` with "%" doubled, for settings that take a path but expand specifiers.
std::string no_specifiers(std::string_view text);

}  // namespace vantrel_platform::service_manager

namespace vantrel_platform::service_manager {
// Whether systemd takes `path` as a program or log path: absolute, and free of double quotes,
// backslashes and control characters (systemd refuses such program names).
bool usable_in_unit(const std::filesystem::path& path);
}  // namespace vantrel_platform::service_manager
