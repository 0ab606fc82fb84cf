// The daemon's first step, before anything else of it runs. The daemon runs as its user, who owns the
// environment it is started with (`systemctl --user set-environment` reaches every restart) and can
// start it inside namespaces of their own, so before it judges a single lock it makes sure of both:
//   - the environment: every setting of the dynamic loader ("LD_" and GLIBC_TUNABLES) is dropped,
//     and since the loader has already acted on them (a preloaded library that answers the clock
//     calls is in the process by now), the daemon starts itself again without them. An installed
//     build also drops the settings that would point it at another root helper or other
//     certificates, run it without enforcement or move the hours its locks open at; a development
//     build keeps those for its tests;
//   - the namespaces: it enforces only from the system's own user namespace. In one of the user's
//     own (and so in any PID namespace the user made without root) it sees none of the user's
//     processes (nothing would be ended) and talks to whatever the user bound over the system's
//     sockets, so it refuses to start, naming the namespace; a PID namespace that root made (a
//     booted container) is no way around it, and the daemon runs there. The root
//     helper keeps the locked profiles' blocks as it does while the daemon is down. A development
//     build whose tests run the daemon in a namespace of their own says so with
//     VANTREL_DEV_FOREIGN_NAMESPACES=1; an installed build reads no such setting.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_server::clean_start {

inline constexpr std::string_view kForeignNamespacesVariable = "VANTREL_DEV_FOREIGN_NAMESPACES";

// What an installed build drops besides the loader's settings: what its unit leaves out (the
// settings that would point it at another helper, other certificates, other folders or sockets, or
// run it without enforcement), and the time zone, which moves the hours a time-range lock opens at.
inline constexpr std::array<std::string_view, 18> kInstalledDropped = {"VANTREL_PRIVILEGED_GRPC_ADDR",
                                                                       "VANTREL_MTLS_DIR",
                                                                       "VANTREL_DAEMON_INSTANCE_DIR",
                                                                       "VANTREL_DAEMON_SOCK",
                                                                       "VANTREL_DAEMON_GRPC_ADDR",
                                                                       "VANTREL_DAEMON_EXECUTOR",
                                                                       "VANTREL_DAEMON_DESKTOP",
                                                                       "VANTREL_BIN_DIR",
                                                                       "VANTREL_SOURCE_DIR",
                                                                       "VANTREL_BUNDLED_DOMAIN_LISTS_DIR",
                                                                       "VANTREL_BUNDLED_APP_CATALOG_DIR",
                                                                       "VANTREL_SYNC_URI",
                                                                       "VANTREL_DEVICE_ID",
                                                                       "VANTREL_BROWSER_BRIDGE_ADDR",
                                                                       "VANTREL_BROWSER_BRIDGE_SOCK",
                                                                       "VANTREL_LOCATION_AGENT_SOCK",
                                                                       "GCONV_PATH",
                                                                       "TZ"};
// The kernel's numbers for its own (initial) user and PID namespaces.
inline constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;
inline constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;

// True in a development build (the CMake option VANTREL_DEVELOPMENT_BUILD).
bool is_development_build();

// Whether the daemon drops the setting `name`: any "LD_" setting, GLIBC_TUNABLES, and in an installed
// build (`development` false) also those of `kInstalledDropped`.
bool dropped(std::string_view name, bool development);
// Whether the dropped setting `name` is one the dynamic loader has already acted on.
bool read_by_the_loader(std::string_view name);

// What to do with an environment ("NAME=value" entries).
struct EnvironmentVerdict {
  std::vector<std::string> kept;     // the entries to keep, in their order
  std::vector<std::string> dropped;  // the names dropped
  bool start_again = false;          // a setting the loader read was among them
};
EnvironmentVerdict judge_environment(const std::vector<std::string>& entries, bool development);

// The namespaces the process is in (their inode numbers), none where they could not be read.
struct Namespaces {
  std::optional<ino_t> user;
  std::optional<ino_t> pid;
};
Namespaces own_namespaces();
// Why the daemon must not start in `ns`, or nothing. `allowed` is the development switch, which an
// installed build (`development` false) never honours.
std::optional<std::string> namespace_refusal(const Namespaces& ns, bool development, bool allowed);

// The whole step, for `main` with its arguments: drops the settings, starts the daemon again without
// them when the loader read one (the call does not return then), and refuses a foreign namespace.
// The text to end with (exit code 1) when the daemon must not start; nothing to go on.
std::optional<std::string> start_clean(char** argv);

}  // namespace vantrel_daemon_server::clean_start
