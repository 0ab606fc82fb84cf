#include "shared/daemon_shared/consent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths/paths.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/private_file.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::consent {

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::MacOs;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Linux;
#endif
}

MarkerInputs process_inputs() {
  const auto& paths = vantrel_platform::paths::process_paths();
  MarkerInputs in;
  in.platform = current_platform();
  if (const char* v = std::getenv("VANTREL_DAEMON_INSTANCE_DIR")) in.instance_dir = v;
  if (auto home = paths.home_dir()) in.home = home->string();
  if (const char* a = std::getenv("APPDATA")) in.appdata = a;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) in.xdg_config_home = x;
  return in;
}

// The base directory of both markers, or nothing when no rule applies.
static std::optional<fs::path> base_dir(const MarkerInputs& in) {
  if (in.instance_dir) {
    const std::string_view t = vantrel_runtime::trim_white_space(*in.instance_dir);
    if (!t.empty()) return fs::path(std::string(t)) / "config";
  }
  switch (in.platform) {
    case Platform::MacOs:
      if (in.home && in.home->starts_with("/")) {
        return fs::path(*in.home) / "Library" / "Application Support" / "com.vantrel_daemon.vantrel_daemon";
      }
      return std::nullopt;
    case Platform::Linux: {
      // The daemon's configuration folder as the paths layer gives it, over these inputs.
      vantrel_platform::paths::SystemView view;
      view.getenv = [&in](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return in.home;
        if (std::string_view(name) == "XDG_CONFIG_HOME") return in.xdg_config_home;
        return std::nullopt;
      };
      view.user_db_home = [](uid_t) { return std::optional<std::string>(); };
      auto dirs = vantrel_platform::paths::LinuxPaths(std::move(view)).daemon_dirs();
      if (!dirs) return std::nullopt;
      return dirs->config;
    }
    case Platform::Windows: {
      if (!in.appdata) return std::nullopt;
      const std::string& a = *in.appdata;
      const bool unc = a.starts_with("\\\\");
      const bool drive = a.size() >= 3 && ((a[0] >= 'A' && a[0] <= 'Z') || (a[0] >= 'a' && a[0] <= 'z')) &&
                         a[1] == ':' && (a[2] == '\\' || a[2] == '/');
      if (!unc && !drive) return std::nullopt;
      return fs::path(a) / "vantrel_daemon" / "vantrel_daemon" / "config";
    }
  }
  return std::nullopt;
}

std::optional<fs::path> error_marker(const MarkerInputs& in) {
  auto base = base_dir(in);
  if (!base) return std::nullopt;
  return *base / "error-reports" / "enabled";
}

}  // namespace vantrel_daemon_shared::consent

namespace vantrel_daemon_shared::error_reports_consent {

std::optional<fs::path> resolve_marker_path(const MarkerInputs& in) {
  return consent::error_marker(in);
}
std::optional<fs::path> resolve_destination_path(const MarkerInputs& in) {
  auto m = resolve_marker_path(in);
  if (!m) return std::nullopt;
  return m->parent_path() / "destination";
}
std::optional<fs::path> marker_path() {
  return resolve_marker_path(consent::process_inputs());
}
std::optional<fs::path> destination_path() {
  return resolve_destination_path(consent::process_inputs());
}

bool is_granted(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static vantrel_runtime::Result<void> write_owner_only(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(os_error("", ec.value()));
  fs::path staged = path;
  staged += ".staged";
  return private_file::replace(path, staged, contents);
}

vantrel_runtime::Result<void> record(const fs::path& path, bool granted) {
  if (path.parent_path().empty())
    return vantrel_runtime::fail("the marker path has no directory", kCodeInvalidArgument);
  if (granted) return write_owner_only(path, "");
  return durable_file::remove(path);
}

vantrel_runtime::Result<void> record_destination(const fs::path& path, Destination destination) {
  if (path.parent_path().empty())
    return vantrel_runtime::fail("the destination path has no directory", kCodeInvalidArgument);
  switch (destination) {
    case Destination::Production:
      return durable_file::remove(path);
    case Destination::Local:
      return write_owner_only(path, "local");
    case Destination::Off:
      return write_owner_only(path, "off");
  }
  return {};
}

}  // namespace vantrel_daemon_shared::error_reports_consent

namespace vantrel_daemon_shared::diagnostics_consent {

std::optional<fs::path> resolve_marker_path(const MarkerInputs& in) {
  auto e = error_reports_consent::resolve_marker_path(in);
  if (!e) return std::nullopt;
  return e->parent_path().parent_path() / "diagnostics" / "enabled";
}
std::optional<fs::path> resolve_destination_path(const MarkerInputs& in) {
  auto m = resolve_marker_path(in);
  if (!m) return std::nullopt;
  return m->parent_path() / "destination";
}
std::optional<fs::path> marker_path() {
  return resolve_marker_path(consent::process_inputs());
}
std::optional<fs::path> destination_path() {
  return resolve_destination_path(consent::process_inputs());
}

}  // namespace vantrel_daemon_shared::diagnostics_consent
