// The daemon's first step, before anything else of it runs. The daemon runs as its user, who owns the
// environment it is started with (`systemctl --user set-environment` reaches every restart), the way
// it is started (through the dynamic loader, with libraries of their own in front of it) and can
// start it inside namespaces of their own, so before it judges a single lock it makes sure of all three:
//   - itself: the program the kernel started must be the daemon (not the dynamic loader, which would
//     otherwise take options of its own such as --preload that no environment shows), and every
//     object mapped into it must come from the system's library folders or the daemon's own folder.
//     Otherwise it refuses to serve, naming what it found; the root helper keeps the locked
//     profiles' blocks as it does while the daemon is down;
//   - the environment: every setting of the dynamic loader ("LD_" and GLIBC_TUNABLES) is dropped,
//     and since the loader has already acted on them (a preloaded library that answers the clock
//     calls is in the process by now), the daemon starts itself again without them. An installed
//     build also drops the settings that would point it at another root helper or other
//     certificates, run it without enforcement, load other code or move the hours its locks open
//     at, and takes its home, its per-user folders and its search path from the account database
//     and the system, not from the environment (a data folder moved elsewhere would be one without
//     profiles); a development build keeps those for its tests;
//   - the namespaces: it enforces only from the system's own user namespace. In one of the user's
//     own (and so in any PID namespace the user made without root) it sees none of the user's
//     processes (nothing would be ended) and talks to whatever the user bound over the system's
//     sockets, so it refuses to start, naming the namespace; a PID namespace that root made (a
//     booted container) is no way around it, and the daemon runs there. A development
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
// run it without enforcement), what would load other code into it or move the certificates its
// libraries trust (character set modules, the TLS library's configuration and roots), and the time
// zone and its folder, which move the hours a time-range lock opens at. Every "XDG_" setting, HOME,
// PATH and DBUS_SESSION_BUS_ADDRESS go too, and `account_environment` sets those the daemon needs.
inline constexpr std::array<std::string_view, 27> kInstalledDropped = {"VANTREL_PRIVILEGED_GRPC_ADDR",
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
                                                                       "OPENSSL_CONF",
                                                                       "OPENSSL_ENGINES",
                                                                       "OPENSSL_MODULES",
                                                                       "SSL_CERT_FILE",
                                                                       "SSL_CERT_DIR",
                                                                       "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
                                                                       "HOSTALIASES",
                                                                       "LOCPATH",
                                                                       "TZ",
                                                                       "TZDIR"};
// The names an installed build drops besides those, and sets again from the account database.
inline constexpr std::array<std::string_view, 3> kInstalledReset = {"HOME", "PATH",
                                                                    "DBUS_SESSION_BUS_ADDRESS"};
inline constexpr std::string_view kInstalledResetPrefix = "XDG_";
// The search path an installed build runs its tools on.
inline constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The folders whose objects the daemon maps besides its own folder's.
inline constexpr std::array<std::string_view, 5> kSystemLibraryDirs = {"/lib/", "/lib64/", "/usr/lib/",
                                                                       "/usr/lib64/", "/usr/local/lib/"};

// The kernel's numbers for its own (initial) user and PID namespaces.
inline constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;
inline constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;

// True in a development build (the CMake option VANTREL_DEVELOPMENT_BUILD).
bool is_development_build();

// Whether the daemon drops the setting `name`: any "LD_" setting, GLIBC_TUNABLES, and in an installed
// build (`development` false) also those of `kInstalledDropped` and `kInstalledReset` and every "XDG_"
// setting.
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

// What the account database and the system say for the settings an installed build drops and sets
// again ("NAME=value" entries): HOME the account's home, PATH `kSystemPath`, and, when the system's
// per-user runtime folder "/run/user/UID" is the user's, XDG_RUNTIME_DIR and the user's bus in it
// (`runtime_dir_is_users`, `bus_exists`). Nothing when the account has no absolute home: the daemon
// does not start then.
std::optional<std::vector<std::string>> account_environment(uid_t uid, const std::optional<std::string>& home,
                                                            bool runtime_dir_is_users, bool bus_exists);

// Whether the daemon runs as itself: why not, or nothing.
//   `same_program` says whether the file the kernel started (/proc/self/exe) is the program the
//   loader mapped as the main one: their ELF headers, program headers and notes agree byte for
//   byte. Started through the loader (or any program of the user's that maps the daemon), the
//   kernel's file is that program, not the daemon;
//   `objects` are the paths of the objects the loader mapped besides the main program and the
//   kernel's own (the vDSO), made absolute; each must lie in one of `kSystemLibraryDirs` or directly
//   in `own_dir` (the folder of the daemon's executable, with its trailing slash).
std::optional<std::string> self_refusal(bool same_program, const std::vector<std::string>& objects,
                                        const std::string& own_dir);
// What the running process tells of itself for `self_refusal`; nothing when it cannot read itself
// (which refuses too).
struct SelfView {
  bool same_program = false;
  std::vector<std::string> objects;
  std::string own_dir;
};
std::optional<SelfView> read_self();

// The whole step, for `main` with its arguments: refuses a daemon not started as itself, drops the
// settings (and sets the account's), starts the daemon again without them when the loader read one
// (the call does not return then), refuses objects mapped from elsewhere and a foreign namespace.
// The text to end with (exit code 1) when the daemon must not start; nothing to go on.
std::optional<std::string> start_clean(char** argv);

}  // namespace vantrel_daemon_server::clean_start
