#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/paths/paths.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::paths {
namespace {

std::optional<std::string> process_getenv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

uid_t process_real_uid() {
  return ::getuid();
}

std::optional<std::string> process_user_db_home(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

bool process_is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view socket_override_variable(Socket socket) {
  switch (socket) {
    case Socket::Daemon:
      return "VANTREL_DAEMON_SOCK";
    case Socket::BrowserBridge:
      return "VANTREL_BROWSER_BRIDGE_SOCK";
    case Socket::LocationAgent:
      return "VANTREL_LOCATION_AGENT_SOCK";
  }
  return "VANTREL_DAEMON_SOCK";
}

std::string_view socket_file_name(Socket socket) {
  switch (socket) {
    case Socket::Daemon:
      return "daemon.sock";
    case Socket::BrowserBridge:
      return "bridge.sock";
    case Socket::LocationAgent:
      return "location-agent.sock";
  }
  return "daemon.sock";
}

LinuxPaths::LinuxPaths(SystemView view) : view_(std::move(view)) {
  if (!view_.getenv) view_.getenv = process_getenv;
  if (!view_.real_uid) view_.real_uid = process_real_uid;
  if (!view_.user_db_home) view_.user_db_home = process_user_db_home;
  if (!view_.is_directory) view_.is_directory = process_is_directory;
}

std::optional<std::string> trimmed_setting(std::optional<std::string_view> raw) {
  if (!raw || !vantrel_runtime::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = vantrel_runtime::trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> LinuxPaths::non_empty_env(const char* name) const {
  auto raw = view_.getenv(name);
  if (!raw) return std::nullopt;
  return trimmed_setting(std::string_view(*raw));
}

fs::path LinuxPaths::system_state_dir() const {
  return fs::path(kSystemStateDir);
}

fs::path LinuxPaths::mtls_dir() const {
  if (auto v = non_empty_env("VANTREL_MTLS_DIR")) return fs::path(*v);
  return system_state_dir() / "mtls";
}

fs::path LinuxPaths::runtime_dir() const {
  if (auto xdg = non_empty_env("XDG_RUNTIME_DIR")) return fs::path(*xdg) / "vantrel";
  const std::string uid = std::to_string(view_.real_uid());
  const fs::path run_user = "/run/user/" + uid;
  if (view_.is_directory(run_user)) return run_user / "vantrel";
  return fs::path("/tmp/vantrel-" + uid);
}

fs::path LinuxPaths::socket_path(Socket socket) const {
  if (auto v = non_empty_env(std::string(socket_override_variable(socket)).c_str())) return fs::path(*v);
  return runtime_dir() / socket_file_name(socket);
}

std::optional<fs::path> LinuxPaths::home_dir() const {
  if (auto home = non_empty_env("HOME"); home && home->starts_with('/')) return fs::path(*home);
  if (auto db = view_.user_db_home(view_.real_uid()); db && db->starts_with('/')) return fs::path(*db);
  return std::nullopt;
}

std::optional<DaemonDirs> LinuxPaths::daemon_dirs() const {
  if (auto instance = non_empty_env("VANTREL_DAEMON_INSTANCE_DIR")) {
    const fs::path base(*instance);
    return DaemonDirs{base / "data", base / "config", base / "config" / "crypto"};
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path config_dir = *home / ".config" / "vantrel_daemon";
  return DaemonDirs{*home / ".local/share/vantrel", config_dir, config_dir / "crypto"};
}

std::optional<fs::path> LinuxPaths::app_config_dir() const {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / kAppIdentifier;
}

std::optional<fs::path> LinuxPaths::moved_base(const char* variable, std::string_view fallback) const {
  auto v = non_empty_env(variable);
  if (!v || !v->starts_with('/')) return std::nullopt;
  // Compared as folders: "/home/u/.config/" is the default too.
  auto folder = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  if (auto home = home_dir(); home && folder(*v) == folder(*home / fallback)) return std::nullopt;
  return fs::path(*v);
}

const Paths& process_paths() {
  // Never destroyed: threads that nothing joins (the window's start-up chores) may still ask for a
  // path while the process runs its exit handlers.
  static const LinuxPaths* const paths = new LinuxPaths();
  return *paths;
}

}  // namespace vantrel_platform::paths
