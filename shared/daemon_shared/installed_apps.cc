#include "shared/daemon_shared/installed_apps.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "platform/applications/applications.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::installed_apps {

vantrel_runtime::Result<std::vector<InstalledApp>> discover_installed_apps(const Getenv& getenv) {
  auto home = getenv("HOME");
  if (!home || home->empty() || !vantrel_runtime::is_valid_utf8(*home)) {
    return vantrel_runtime::fail("environment variable not found: HOME");
  }
  auto path = getenv("PATH");
  namespace pa = vantrel_platform::applications;
  std::vector<InstalledApp> out;
  std::set<std::string> seen;
  // The scan keeps the first folder's entry of each file id, as the desktop's own lookup does.
  for (auto& a : pa::scan(pa::application_dirs(getenv), path ? *path : "/usr/local/bin:/usr/bin:/bin")) {
    if (a.file_id.empty() || !seen.insert(a.file_id).second) continue;
    out.push_back(InstalledApp{std::move(a.file_id), std::move(a.name), std::move(a.exec)});
  }
  std::vector<std::string> keys;
  std::stable_sort(out.begin(), out.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return vantrel_runtime::to_lower_full(a.name) < vantrel_runtime::to_lower_full(b.name);
  });
  return out;
}

vantrel_runtime::Result<std::vector<InstalledApp>> discover_installed_apps() {
  return discover_installed_apps([](const char* k) -> std::optional<std::string> {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

}  // namespace vantrel_daemon_shared::installed_apps

namespace vantrel_daemon_shared::process {

std::vector<pid_t> list_pids(const std::filesystem::path& proc) {
  std::vector<pid_t> out;
  DIR* d = ::opendir(proc.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (n.size() > 9) continue;
    out.push_back(static_cast<pid_t>(std::stol(std::string(n))));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> executable_path(pid_t pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::nullopt;
  std::array<char, 4096> buf{};
  const auto link = proc / std::to_string(pid) / "exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  if (!vantrel_runtime::is_valid_utf8(path)) return std::nullopt;
  return path;
}

}  // namespace vantrel_daemon_shared::process

namespace vantrel_daemon_shared::windows_exe_names {

bool is_generic_exe_name(std::string_view name) {
  static const std::set<std::string, std::less<>> names = {
      "setup.exe",  "install.exe",  "installer.exe",    "update.exe",  "uninstall.exe", "uninstaller.exe",
      "uninst.exe", "launcher.exe", "app.exe",          "main.exe",    "start.exe",     "run.exe",
      "client.exe", "game.exe",     "bootstrapper.exe", "updater.exe", "electron.exe",  "nw.exe",
      "java.exe",   "javaw.exe",    "python.exe",       "pythonw.exe", "node.exe"};
  const std::string n = vantrel_runtime::to_lower_full(vantrel_runtime::trim_white_space(name));
  if (names.contains(n)) return true;
  return n.starts_with("unins") && n.ends_with(".exe");
}

}  // namespace vantrel_daemon_shared::windows_exe_names
