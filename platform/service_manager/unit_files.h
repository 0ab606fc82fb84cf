// The unit files the installer writes. The daemon's user unit keeps the daemon running against its
// own user: it restarts after any end (a kill included) after 1 s with no start limit, and it is a
// notify service with a 10 s watchdog, so a daemon that is stopped (SIGSTOP) or hangs misses its
// keep-alives and is killed and restarted. The location agent restarts only after a failure.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel_platform::service_manager {

inline constexpr std::string_view kDaemonUnit = "vantrel-daemon.service";
inline constexpr std::string_view kLocationAgentUnit = "vantrel-location-agent.service";

// What the daemon's unit takes out of the environment the user's manager would hand it (a user can
// set anything there): the dynamic loader's settings, which would put code of the user's in front of
// the daemon's, and the settings that would point an installed daemon at another root helper or
// other certificates, run it without enforcement, or move the hours its locks open at. The daemon
// drops them itself too when it starts (and every other "LD_" setting).
inline constexpr std::array<std::string_view, 20> kDaemonDroppedEnvironment = {"LD_PRELOAD",
                                                                               "LD_LIBRARY_PATH",
                                                                               "LD_AUDIT",
                                                                               "LD_BIND_NOW",
                                                                               "LD_BIND_NOT",
                                                                               "LD_DEBUG",
                                                                               "LD_DEBUG_OUTPUT",
                                                                               "LD_DYNAMIC_WEAK",
                                                                               "LD_HWCAP_MASK",
                                                                               "LD_ORIGIN_PATH",
                                                                               "LD_PROFILE",
                                                                               "LD_PROFILE_OUTPUT",
                                                                               "LD_SHOW_AUXV",
                                                                               "LD_USE_LOAD_BIAS",
                                                                               "LD_ASSUME_KERNEL",
                                                                               "GLIBC_TUNABLES",
                                                                               "VANTREL_PRIVILEGED_GRPC_ADDR",
                                                                               "VANTREL_MTLS_DIR",
                                                                               "VANTREL_DAEMON_EXECUTOR",
                                                                               "TZ"};

// The daemon's user unit: `executable` started with no arguments, without the settings of
// `kDaemonDroppedEnvironment`, standard output and error appended to "daemon.log" and
// "daemon.err.log" in `log_dir`.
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
