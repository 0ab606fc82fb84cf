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
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_server::clean_start {

inline constexpr std::string_view kForeignNamespacesVariable = "VANTREL_DEV_FOREIGN_NAMESPACES";

// What the daemon drops comes from the one list the build writes from system/dropped-environment
// (the same list its units and the guard drop): the loader's settings ("LD_", GLIBC_TUNABLES, the C
// library's "MALLOC_" settings) in every build; in an installed build also what its unit leaves out
// (the settings that would point it at another helper, other certificates, other folders or
// sockets, or run it without enforcement), what would load other code into it or move the
// certificates or the resolver its libraries use, and the time zone and its folder, which move the
// hours a time-range lock opens at; and every "XDG_" setting, HOME, PATH and
// DBUS_SESSION_BUS_ADDRESS, which `account_environment` sets again.
// The search path an installed build runs its tools on.
inline constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The kernel's numbers for its own (initial) user and PID namespaces.
inline constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;
inline constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCU;

// True in a development build (the CMake option VANTREL_DEVELOPMENT_BUILD).
bool is_development_build();

// Whether the daemon drops the setting `name`: the loader's in every build, and in an installed
// build (`development` false) also the rest of the list.
bool dropped(std::string_view name, bool development);
// Whether the dropped setting `name` is one the dynamic loader or the C library has already acted
// on before main.
bool read_by_the_loader(std::string_view name);

// What to do with an environment ("NAME=value" entries): the start environment as the kernel
// recorded it at exec (/proc/self/environ), which a library that takes its own setting out of the
// process's environment as it is loaded does not change.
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

// Whether a file is the system's own: root owns it and every folder above it, and neither its group
// nor others may write the file or any of those folders (so no user can change or replace it), but
// for a sticky folder: there only the owner of an entry or of the folder may rename or replace the
// entry, and both are root. Given as a check so tests, which run as root, can give either answer.
using SystemFileCheck = std::function<bool(const std::string& path)>;
bool is_system_file(const std::string& path);

// Whether the daemon runs as itself: why not, or nothing.
//   `same_program` says whether the file the kernel started (/proc/self/exe) is the program the
//   loader mapped as the main one: their ELF headers, program headers and notes agree byte for
//   byte. Started through the loader (or any program of the user's that maps the daemon), the
//   kernel's file is that program, not the daemon;
//   `objects` are the paths of the files mapped into the process besides the daemon's own program
//   (every file /proc/self/maps lists: libraries, the loader, audit modules, whatever a library
//   mapped), a path ending in " (deleted)" when the file mapped is no longer the one its path names;
//   each must be the system's (`is_systems`) or lie directly in `own_dir` (the folder of the daemon's
//   executable, with its trailing slash).
std::optional<std::string> self_refusal(bool same_program, const std::vector<std::string>& objects,
                                        const std::string& own_dir,
                                        const SystemFileCheck& is_systems = is_system_file);
// What the running process tells of itself for `self_refusal`; nothing when it cannot read itself
// (which refuses too).
struct SelfView {
  bool same_program = false;
  std::vector<std::string> objects;
  std::string own_dir;
};
std::optional<SelfView> read_self();

// The files mapped in the text of a /proc/<pid>/maps, each once in the order of first appearance,
// without pseudo-files ("[vdso]", "[heap]", ...) and without the file of device `dev` and inode `ino`
// (the program itself). The kernel names each by its path now, and marks one removed or replaced
// since with " (deleted)", which stays. (On an overlay the device and inode it shows are those of the
// layer below, so the path, not the numbers, is what names a file.)
std::vector<std::string> mapped_objects(std::string_view maps, std::uint64_t dev, std::uint64_t ino);

// The entries of a /proc/<pid>/environ text ("NAME=value" separated by NUL bytes).
std::vector<std::string> environ_entries(std::string_view text);

// The whole step, for `main` with its arguments: refuses a daemon not started as itself, drops the
// settings (and sets the account's), starts the daemon again without them when the loader read one
// (the call does not return then), refuses objects mapped from elsewhere and a foreign namespace.
// The text to end with (exit code 1) when the daemon must not start; nothing to go on.
std::optional<std::string> start_clean(char** argv);

}  // namespace vantrel_daemon_server::clean_start
