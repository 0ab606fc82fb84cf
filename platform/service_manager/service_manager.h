// The service manager that keeps our background processes running: systemd, driven through
// `systemctl` (an absolute path and an argument vector, never a shell). The user scope holds the
// daemon and the location agent of the installing user; the system scope the root helper and the
// guard. Every call blocks until the tool returns (at most its time limit).
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::service_manager {

enum class Scope { User, System };

// What `systemctl show` says of one unit.
struct UnitState {
  bool loaded = false;          // LoadState=loaded
  bool active = false;          // ActiveState=active (or activating/reloading)
  std::string unit_file_state;  // UnitFileState: "enabled", "disabled", "masked", ... ("" when unknown)
  std::string fragment_path;    // FragmentPath: the unit file it was loaded from
  bool masked() const { return unit_file_state.rfind("masked", 0) == 0; }
  bool enabled() const { return unit_file_state == "enabled" || unit_file_state == "enabled-runtime"; }
};

// The key=value lines of `systemctl show -p ...` read into a UnitState; unknown keys are ignored.
UnitState parse_show(const std::string& text);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The unit's state; an error only when the manager cannot be asked.
  virtual vantrel_runtime::Result<UnitState> show(const std::string& unit) = 0;
  // Re-reads the unit files after ours were written or removed.
  virtual vantrel_runtime::Result<void> daemon_reload() = 0;
  // Unmasks, enables and (re)starts the unit.
  virtual vantrel_runtime::Result<void> enable_and_restart(const std::string& unit) = 0;
  // Stops and disables the unit; a unit that is not there is no error.
  virtual vantrel_runtime::Result<void> disable_and_stop(const std::string& unit) = 0;
  // Copies the named variables, with the values the caller's environment gives them, into the
  // environment of the units the manager starts from now on.
  virtual vantrel_runtime::Result<void> import_environment(const std::vector<std::string>& names) = 0;
};

// The variables that name this session's display, as the daemon needs them to see the focus.
inline constexpr const char* kDisplayVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};
// Those of them set (and not empty) in `getenv`'s environment, in that order.
std::vector<std::string> display_variables_set(const std::function<const char*(const char*)>& getenv);
// Hands this process's display variables to the user's service manager; with none set, no call.
vantrel_runtime::Result<void> import_display_environment(
    ServiceManager& user_units, const std::function<const char*(const char*)>& getenv = ::getenv);

// systemd through `systemctl` (`--user` for the user scope).
class Systemctl final : public ServiceManager {
 public:
  explicit Systemctl(Scope scope, std::string program = "/usr/bin/systemctl");
  vantrel_runtime::Result<UnitState> show(const std::string& unit) override;
  vantrel_runtime::Result<void> daemon_reload() override;
  vantrel_runtime::Result<void> enable_and_restart(const std::string& unit) override;
  vantrel_runtime::Result<void> disable_and_stop(const std::string& unit) override;
  vantrel_runtime::Result<void> import_environment(const std::vector<std::string>& names) override;

 private:
  vantrel_runtime::Result<std::string> run(std::vector<std::string> args);
  Scope scope_;
  std::string program_;
};

// The fake for tests: keeps unit states by name and records every call as one line
// ("show x", "daemon-reload", "enable-restart x", "disable-stop x", "import-environment A B").
class FakeServiceManager final : public ServiceManager {
 public:
  vantrel_runtime::Result<UnitState> show(const std::string& unit) override;
  vantrel_runtime::Result<void> daemon_reload() override;
  vantrel_runtime::Result<void> enable_and_restart(const std::string& unit) override;
  vantrel_runtime::Result<void> disable_and_stop(const std::string& unit) override;
  vantrel_runtime::Result<void> import_environment(const std::vector<std::string>& names) override;

  void set(const std::string& unit, UnitState state);
  std::vector<std::string> calls();
  bool unreachable = false;  // every call fails as if the manager could not be asked

 private:
  std::mutex mu_;
  std::map<std::string, UnitState> units_;
  std::vector<std::string> calls_;
};

}  // namespace vantrel_platform::service_manager
