// Where Vantrel keeps its state on this machine: one answer for every process, so a server and its
// clients, started separately, arrive at the same files without exchanging anything first.
//
// Two kinds of state:
//   - system-wide state, written by the root helper and the installer only, under "/var/lib/vantrel"
//     (the mutual-TLS material lives in its "mtls" folder);
//   - per-user state in the user's home: the daemon's data and configuration, and the desktop
//     application's configuration, at the XDG base directories' default places whatever the XDG
//     variables say (an installed daemon starts without them, and the window and the daemon must
//     find the same files); the sockets of the user's processes in the runtime directory.
// Each location with an override setting takes that setting first. An override is the variable's value
// trimmed of Unicode white space at both ends, used unchanged (no "~" expansion, no absolute-path check);
// a value that is unset, not valid UTF-8 or blank counts as absent.
//
// Every answer is a pure lookup: the environment is read again on each call, nothing is cached and
// nothing is created. Creating a folder, and checking who owns it, is the caller's business.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_platform::paths {

namespace fs = std::filesystem;

// The desktop application's identifier, which names its configuration folder.
inline constexpr std::string_view kAppIdentifier = "com.vantrel.vantrelui";

// The root of the system-wide state.
inline constexpr std::string_view kSystemStateDir = "/var/lib/vantrel";

// The per-user sockets and the variables that override each one's full path.
enum class Socket {
  Daemon,         // VANTREL_DAEMON_SOCK, "daemon.sock"
  BrowserBridge,  // VANTREL_BROWSER_BRIDGE_SOCK, "bridge.sock"
  LocationAgent,  // VANTREL_LOCATION_AGENT_SOCK, "location-agent.sock"
};

// The daemon's own tree. With VANTREL_DAEMON_INSTANCE_DIR set to V: V/"data", V/"config" and
// V/"config"/"crypto" (a relative V stays relative to the working directory).
struct DaemonDirs {
  fs::path data;    // every store file except the sync configuration
  fs::path config;  // the sync configuration and the consent markers
  fs::path crypto;  // config/"crypto"
};

// The interface every module takes its locations from. Implementations are stateless lookups and safe
// to call from any thread at the same time.
class Paths {
 public:
  Paths() = default;
  Paths(const Paths&) = delete;
  Paths& operator=(const Paths&) = delete;
  virtual ~Paths() = default;

  // The root of the system-wide state ("/var/lib/vantrel" on Linux). Root-owned; only the root helper
  // and the installer write below it.
  virtual fs::path system_state_dir() const = 0;

  // The mutual-TLS material of the loopback TCP channels: VANTREL_MTLS_DIR, else
  // system_state_dir()/"mtls". The helper's files there stay root-owned; only the client's pair is
  // handed to the installing user.
  virtual fs::path mtls_dir() const = 0;

  // The per-user runtime directory that holds the sockets: $XDG_RUNTIME_DIR/"vantrel", else
  // "/run/user/{uid}/vantrel" when "/run/user/{uid}" is a directory, else "/tmp/vantrel-{uid}"; uid is
  // the real user id.
  virtual fs::path runtime_dir() const = 0;

  // The full path of `socket`: its override variable, else runtime_dir() joined with its file name.
  // The runtime directory is only looked up when there is no override.
  virtual fs::path socket_path(Socket socket) const = 0;

  // The user's home directory: $HOME when it is absolute, else the user database's entry of the real
  // user; nothing when neither is known.
  virtual std::optional<fs::path> home_dir() const = 0;

  // The daemon's tree: the instance layout when VANTREL_DAEMON_INSTANCE_DIR is set; else data in
  // home/".local/share/vantrel" and configuration in home/".config/vantrel_daemon", whatever
  // XDG_DATA_HOME and XDG_CONFIG_HOME say. Nothing when no instance directory is set and the home
  // directory is unknown; callers fail closed on that.
  virtual std::optional<DaemonDirs> daemon_dirs() const = 0;

  // The desktop application's configuration folder (its sign-in files), named by its identifier:
  // home/".config/com.vantrel.vantrelui", whatever XDG_CONFIG_HOME says; nothing when the home
  // directory is unknown.
  virtual std::optional<fs::path> app_config_dir() const = 0;
};

// What the Linux implementation reads from the system, so each rule can be tested with explicit values.
// A member left empty reads the live process (getenv, getuid, the user database, stat), so a test
// scripts only what it cares about.
struct SystemView {
  // The raw value of an environment variable, or nothing when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The real user id.
  std::function<uid_t()> real_uid;
  // The home directory the user database records for `uid`.
  std::function<std::optional<std::string>(uid_t uid)> user_db_home;
  // Whether `path` names a directory (following links).
  std::function<bool(const fs::path& path)> is_directory;
};

// The Linux implementation.
class LinuxPaths final : public Paths {
 public:
  explicit LinuxPaths(SystemView view = {});

  fs::path system_state_dir() const override;
  fs::path mtls_dir() const override;
  fs::path runtime_dir() const override;
  fs::path socket_path(Socket socket) const override;
  std::optional<fs::path> home_dir() const override;
  std::optional<DaemonDirs> daemon_dirs() const override;
  std::optional<fs::path> app_config_dir() const override;

  // The variable `name` trimmed of Unicode white space; nothing when unset, not valid UTF-8 or blank.
  std::optional<std::string> non_empty_env(const char* name) const;

  // The XDG base directory `variable` ("XDG_CONFIG_HOME", ...) when it names an absolute folder other
  // than home/`fallback` (its default): where an earlier build, which followed the variable, may have
  // written what now lives below the default. Nothing otherwise (a relative value is ignored, as the
  // base-directory rules say).
  std::optional<fs::path> moved_base(const char* variable, std::string_view fallback) const;

 private:
  SystemView view_;
};

// The process's own paths: a LinuxPaths over the live process. Stateless, so one shared instance serves
// every caller; tests hand a FakePaths (or a LinuxPaths over a scripted SystemView) to the code instead.
const Paths& process_paths();

// A setting's raw value trimmed of Unicode white space at both ends; nothing when it is absent, not
// valid UTF-8 or blank.
std::optional<std::string> trimmed_setting(std::optional<std::string_view> raw);

// The override variable and default file name of `socket`.
std::string_view socket_override_variable(Socket socket);
std::string_view socket_file_name(Socket socket);

}  // namespace vantrel_platform::paths
