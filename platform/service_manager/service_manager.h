// The service manager that keeps our background processes running: systemd, driven through
// `systemctl` (an absolute path and an argument vector, never a shell). The user scope holds the
// daemon and the location agent of the installing user; the system scope the root helper and the
// guard. Every call blocks until the tool returns (at most its time limit).
#pragma once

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
};

// systemd through `systemctl` (`--user` for the user scope).
class Systemctl final : public ServiceManager {
 public:
  explicit Systemctl(Scope scope, std::string program = "/usr/bin/systemctl");
  vantrel_runtime::Result<UnitState> show(const std::string& unit) override;
  vantrel_runtime::Result<void> daemon_reload() override;
  vantrel_runtime::Result<void> enable_and_restart(const std::string& unit) override;
  vantrel_runtime::Result<void> disable_and_stop(const std::string& unit) override;

 private:
  vantrel_runtime::Result<std::string> run(std::vector<std::string> args);
  Scope scope_;
  std::string program_;
};

// The fake for tests: keeps unit states by name and records every call as one line
// ("show x", "daemon-reload", "enable-restart x", "disable-stop x").
class FakeServiceManager final : public ServiceManager {
 public:
  vantrel_runtime::Result<UnitState> show(const std::string& unit) override;
  vantrel_runtime::Result<void> daemon_reload() override;
  vantrel_runtime::Result<void> enable_and_restart(const std::string& unit) override;
  vantrel_runtime::Result<void> disable_and_stop(const std::string& unit) override;

  void set(const std::string& unit, UnitState state);
  std::vector<std::string> calls();
  bool unreachable = false;  // every call fails as if the manager could not be asked

 private:
  std::mutex mu_;
  std::map<std::string, UnitState> units_;
  std::vector<std::string> calls_;
};

}  // namespace vantrel_platform::service_manager
