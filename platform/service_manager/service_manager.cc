#include "platform/service_manager/service_manager.h"

#include <sstream>

#include "platform/tool.h"

namespace vantrel_platform::service_manager {

namespace rt = vantrel_runtime;

UnitState parse_show(const std::string& text) {
  UnitState s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "LoadState")
      s.loaded = value == "loaded";
    else if (key == "ActiveState")
      s.active = value == "active" || value == "activating" || value == "reloading";
    else if (key == "UnitFileState")
      s.unit_file_state = value;
    else if (key == "FragmentPath")
      s.fragment_path = value;
  }
  return s;
}

Systemctl::Systemctl(Scope scope, std::string program) : scope_(scope), program_(std::move(program)) {}

rt::Result<std::string> Systemctl::run(std::vector<std::string> args) {
  if (scope_ == Scope::User) args.insert(args.begin(), "--user");
  auto out = run_tool(program_, args);
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->success) {
    std::string err = lossy(out->err);
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return rt::fail(command_line(program_, args) + " failed: " + err);
  }
  return std::move(out->out);
}

rt::Result<UnitState> Systemctl::show(const std::string& unit) {
  auto text = run({"show", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState", "-p",
                   "FragmentPath", "--", unit});
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_show(*text);
}

rt::Result<void> Systemctl::daemon_reload() {
  auto r = run({"daemon-reload"});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

rt::Result<void> Systemctl::enable_and_restart(const std::string& unit) {
  // A unit the user masked is unmasked first; enable fails on a masked unit.
  (void)run({"unmask", "--", unit});
  if (auto r = run({"enable", "--", unit}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = run({"restart", "--", unit}); !r) return std::unexpected(std::move(r.error()));
  return {};
}

rt::Result<void> Systemctl::disable_and_stop(const std::string& unit) {
  auto state = show(unit);
  if (state && !state->loaded && state->unit_file_state.empty()) return {};
  if (auto r = run({"disable", "--now", "--", unit}); !r) {
    auto after = show(unit);
    if (after && !after->active && !after->enabled()) return {};
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

rt::Result<void> Systemctl::import_environment(const std::vector<std::string>& names) {
  std::vector<std::string> args{"import-environment", "--"};
  args.insert(args.end(), names.begin(), names.end());
  if (auto r = run(std::move(args)); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::vector<std::string> display_variables_set(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  for (const char* name : kDisplayVariables) {
    const char* value = getenv(name);
    if (value && *value) out.emplace_back(name);
  }
  return out;
}

rt::Result<void> import_display_environment(ServiceManager& user_units,
                                            const std::function<const char*(const char*)>& getenv) {
  auto names = display_variables_set(getenv);
  if (names.empty()) return {};
  return user_units.import_environment(names);
}

rt::Result<UnitState> FakeServiceManager::show(const std::string& unit) {
  std::lock_guard lock(mu_);
  calls_.push_back("show " + unit);
  if (unreachable) return rt::fail("the service manager cannot be reached");
  auto it = units_.find(unit);
  return it == units_.end() ? UnitState{} : it->second;
}

rt::Result<void> FakeServiceManager::daemon_reload() {
  std::lock_guard lock(mu_);
  calls_.push_back("daemon-reload");
  if (unreachable) return rt::fail("the service manager cannot be reached");
  return {};
}

rt::Result<void> FakeServiceManager::enable_and_restart(const std::string& unit) {
  std::lock_guard lock(mu_);
  calls_.push_back("enable-restart " + unit);
  if (unreachable) return rt::fail("the service manager cannot be reached");
  auto& u = units_[unit];
  u.loaded = true;
  u.active = true;
  u.unit_file_state = "enabled";
  return {};
}

rt::Result<void> FakeServiceManager::disable_and_stop(const std::string& unit) {
  std::lock_guard lock(mu_);
  calls_.push_back("disable-stop " + unit);
  if (unreachable) return rt::fail("the service manager cannot be reached");
  units_.erase(unit);
  return {};
}

rt::Result<void> FakeServiceManager::import_environment(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  std::string line = "import-environment";
  for (const auto& n : names) line += " " + n;
  calls_.push_back(std::move(line));
  if (unreachable) return rt::fail("the service manager cannot be reached");
  return {};
}

void FakeServiceManager::set(const std::string& unit, UnitState state) {
  std::lock_guard lock(mu_);
  units_[unit] = std::move(state);
}

std::vector<std::string> FakeServiceManager::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace vantrel_platform::service_manager
