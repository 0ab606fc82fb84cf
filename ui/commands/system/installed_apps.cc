#include "ui/commands/system/installed_apps.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/stream_read.h"
#include "shared/runtime/unicode.h"

namespace vantrel_ui_commands::installed_apps {
namespace {

namespace apps = vantrel_platform::applications;

constexpr std::size_t kMaxIconBytes = 4 * 1024 * 1024;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

std::optional<std::string> read_png(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0 || size > kMaxIconBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  auto bytes = vantrel_runtime::read_rest(in, kMaxIconBytes);
  if (!bytes || !bytes->starts_with(kPngSignature)) return std::nullopt;
  return bytes;
}

// The entry's Icon value (of the [Desktop Entry] group).
std::optional<std::string> icon_of_entry(const fs::path& entry) {
  std::ifstream in(entry);
  std::string line;
  bool in_group = false;
  for (int n = 0; n < 2000 && std::getline(in, line); ++n) {
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_group && line.starts_with("Icon=")) {
      auto v = vantrel_runtime::trim_white_space(std::string_view(line).substr(5));
      if (!v.empty()) return std::string(v);
    }
  }
  return std::nullopt;
}

std::string cache_key(std::string_view id) {
  std::string out;
  for (char c : id)
    out.push_back((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
  return out;
}

struct UrlCache {
  std::mutex mutex;
  std::map<std::string, std::string> urls;
};
UrlCache& url_cache() {
  static auto* cache = new UrlCache();
  return *cache;
}

std::string data_url(std::string_view png) {
  return "data:image/png;base64," + vantrel_runtime::base64_encode(png);
}

}  // namespace

Sources Sources::from_environment() {
  Sources s;
  auto getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.application_dirs = apps::application_dirs(getenv);
  for (const auto& dir : s.application_dirs) s.data_dirs.push_back(dir.parent_path());
  s.search_path = getenv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  return s;
}

std::vector<apps::DesktopApp> discover_installed_apps(const Sources& sources) {
  auto found = apps::scan(sources.application_dirs, sources.search_path);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return vantrel_runtime::to_lower_full(a.name) < vantrel_runtime::to_lower_full(b.name);
  });
  return found;
}

std::optional<std::string> icon_png(const std::string& icon, const Sources& sources) {
  fs::path given(icon);
  if (given.is_absolute()) return read_png(given);
  if (icon.find('/') != std::string::npos) return std::nullopt;
  static const char* sizes[] = {"128x128", "256x256", "96x96", "64x64", "48x48", "512x512", "32x32"};
  for (const auto& dir : sources.data_dirs) {
    for (const char* size : sizes)
      if (auto png = read_png(dir / "icons" / "hicolor" / size / "apps" / (icon + ".png"))) return png;
    if (auto png = read_png(dir / "pixmaps" / (icon + ".png"))) return png;
  }
  return std::nullopt;
}

std::optional<std::string> icon_data_url_for_app(const apps::DesktopApp& app, const fs::path& cache_folder,
                                                 const Sources& sources) {
  const std::string name = cache_key(app.file_id) + "@128";
  auto& cache = url_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.urls.find(name); it != cache.urls.end()) return it->second;
  }
  std::optional<std::string> png = read_png(cache_folder / (name + ".png"));
  if (!png) {
    auto icon = icon_of_entry(app.entry);
    if (icon) png = icon_png(*icon, sources);
    if (png) {
      // Staged under a name of this thread's own and renamed in: a reader never meets half an
      // icon, and a link left at the cache name is replaced, never written through.
      vantrel_daemon_shared::durable_file::ReplaceOptions options;
      options.exclusive = true;
      const std::string staged = "." + name + ".png." + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                                 ".staged";
      (void)vantrel_daemon_shared::durable_file::replace_file(cache_folder / (name + ".png"),
                                                              cache_folder / staged, *png, options);
    }
  }
  if (!png) return std::nullopt;
  auto url = data_url(*png);
  std::lock_guard lock(cache.mutex);
  cache.urls[name] = url;
  return url;
}

nlohmann::ordered_json list_with_icons(const fs::path& cache_folder, const Sources& sources) {
  std::error_code ec;
  fs::create_directories(cache_folder, ec);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& app : discover_installed_apps(sources)) {
    nlohmann::ordered_json row{{"packageName", app.file_id}, {"name", app.name}};
    if (auto url = icon_data_url_for_app(app, cache_folder, sources)) row["iconUrl"] = *url;
    rows.push_back(std::move(row));
  }
  return rows;
}

nlohmann::json icons_for_bundle_ids(const std::vector<std::string>& ids, const fs::path& cache_folder,
                                    const Sources& sources) {
  nlohmann::json out = nlohmann::json::object();
  if (ids.empty()) return out;
  std::error_code ec;
  fs::create_directories(cache_folder, ec);
  auto installed = discover_installed_apps(sources);
  for (const auto& id : ids) {
    auto it =
        std::find_if(installed.begin(), installed.end(), [&](const auto& a) { return a.file_id == id; });
    if (it == installed.end()) continue;
    if (auto url = icon_data_url_for_app(*it, cache_folder, sources)) out[id] = *url;
  }
  return out;
}

nlohmann::json icons_for_exe_paths(const std::vector<std::string>& paths, const fs::path& cache_folder,
                                   const Sources& sources) {
  nlohmann::json out = nlohmann::json::object();
  if (paths.empty()) return out;
  std::error_code ec;
  fs::create_directories(cache_folder, ec);
  auto installed = discover_installed_apps(sources);
  for (const auto& path : paths) {
    auto it = std::find_if(installed.begin(), installed.end(),
                           [&](const auto& a) { return !a.exec.empty() && a.exec == path; });
    if (it == installed.end()) continue;
    if (auto url = icon_data_url_for_app(*it, cache_folder, sources)) out[path] = *url;
  }
  return out;
}

vantrel_runtime::Result<fs::path> app_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / "com.vantrel.vantrelui";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return vantrel_runtime::fail("cannot resolve the cache directory: HOME is not set");
  return fs::path(home) / ".cache" / "com.vantrel.vantrelui";
}

}  // namespace vantrel_ui_commands::installed_apps
