// The daemon's watch for the desktop application's removal, in the standard per-user tier: once the
// application has been found missing on every look for 20 s, everything it installed for this user
// is removed, the user's product data is forgotten and the daemon stops for good. In the guarded
// tier the watch stands aside (the root guard's unit exists), a daemon that is not the standard copy
// never watches, and no teardown happens while a profile lock may be in force.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager/service_manager.h"
#include "platform/service_manager/unit_files.h"
#include "shared/daemon_shared/app_removal.h"
#include "shared/runtime/clock.h"

namespace vantrel_daemon_server::app_removal_watch {

namespace fs = std::filesystem;

enum class AppPresence { Present, Missing, Undetermined };

inline constexpr std::chrono::seconds kLookEvery{5};
inline constexpr std::string_view kDesktopEntry = "vantrel.desktop";
inline constexpr std::string_view kManifestFile = "com.vantrel.bridge.json";

struct Places {
  fs::path home;
  fs::path data_dir;  // the daemon's data folder (the record "bin/source-app" is in it)
  fs::path root = "/";
  fs::path record() const { return data_dir / "bin" / "source-app"; }
  fs::path bin_dir() const;                       // home/".local/lib/vantrel": the standard copies
  fs::path unit_dir() const;                      // home/".config/systemd/user"
  fs::path guard_unit() const;                    // root/"etc/systemd/system/vantrel-guard.service"
  std::vector<fs::path> desktop_entries() const;  // ours, in the home and the system's folders
};

// One look: Present while the recorded executable or one of our desktop entries exists; Missing only
// when each look answered "not there"; Undetermined without a usable record or when any look failed.
AppPresence look_for_the_app(const Places& places);

// The manifests named kManifestFile in every "NativeMessagingHosts" or "native-messaging-hosts"
// folder up to `depth` levels below `dir`; links are not followed.
void native_messaging_manifests(const fs::path& dir, int depth, std::vector<fs::path>& out);

// The processes of `uid` whose executable is exactly one of `programs`, from /proc under `proc`.
std::vector<pid_t> processes_running(const std::vector<fs::path>& programs, uid_t uid,
                                     const fs::path& proc = "/proc");

struct Deps {
  Places places;
  std::shared_ptr<vantrel_platform::service_manager::ServiceManager> user_units;
  // The lock check; a text refuses the teardown.
  std::function<std::optional<std::string>()> refuse_teardown;
  std::function<void(pid_t)> end_process;  // SIGTERM
  std::function<void()> flush_logs;
  std::function<void()> exit_for_good;  // after the daemon's own unit is stopped
  uid_t uid = 0;
};

class Watch {
 public:
  explicit Watch(Deps deps) : d_(std::move(deps)) {}
  // One tick at `elapsed` since the watch began; true when it tore everything down.
  bool tick(std::chrono::milliseconds elapsed);
  // The teardown, in order: the location agent's unit, our user units, the browsers' manifests, our
  // running helpers, the copies, the user's product data; then the daemon's own unit and the exit.
  void remove_what_the_app_installed();

 private:
  Deps d_;
  vantrel_daemon_shared::app_removal::MissingClock missing_;
};

// The task body: a look every 5 s (a late look moves the later ones) until the teardown.
asio::awaitable<void> watch(std::shared_ptr<Watch> w, vantrel_runtime::Clock& clock);

// Whether this daemon watches: it runs as the standard copy of its home.
bool watches(const fs::path& executable, const Places& places);

}  // namespace vantrel_daemon_server::app_removal_watch
