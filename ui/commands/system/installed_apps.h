// Installed applications and their icons for the page's application picker. On this system an
// application is a `.desktop` entry: its file id stands for the bundle identifier, and its icon is
// the entry's Icon, found as a PNG file (an absolute path, the hicolor theme's sizes nearest 128
// pixels first, then the pixmaps folder) and handed to the page as a data URL. Icons are kept in
// memory and as PNG files in the icon cache folder. Known elsewhere as the fat commands.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/applications/applications.h"
#include "shared/runtime/error.h"

namespace vantrel_ui_commands::installed_apps {

namespace fs = std::filesystem;

inline constexpr const char* kIconCacheFolder = "installed-app-icons";

// Where the scan looks and how an icon name is found; the defaults read the environment.
struct Sources {
  std::vector<fs::path> application_dirs;
  std::vector<fs::path> data_dirs;  // each holding icons/ and pixmaps/
  std::string search_path;          // PATH
  static Sources from_environment();
};

// The installed applications, one per file id, sorted by name without regard to case.
std::vector<vantrel_platform::applications::DesktopApp> discover_installed_apps(const Sources& sources);

// The PNG bytes of an icon name (the Icon value of an entry), or nothing.
std::optional<std::string> icon_png(const std::string& icon, const Sources& sources);
// The data URL of an entry's icon, through the memory and folder caches; nothing when none.
std::optional<std::string> icon_data_url_for_app(const vantrel_platform::applications::DesktopApp& app,
                                                 const fs::path& cache_folder, const Sources& sources);

// [{packageName, name, iconUrl?}] in discovery order.
nlohmann::ordered_json list_with_icons(const fs::path& cache_folder, const Sources& sources);
// {id: data URL} for the ids of installed applications that have an icon.
nlohmann::json icons_for_bundle_ids(const std::vector<std::string>& ids, const fs::path& cache_folder,
                                    const Sources& sources);
// {path: data URL} for executable paths of installed applications that have an icon. An application
// here is a .desktop entry, not a bundle folder, so a path is matched against each entry's resolved
// Exec program rather than cut back to an enclosing ".app".
nlohmann::json icons_for_exe_paths(const std::vector<std::string>& paths, const fs::path& cache_folder,
                                   const Sources& sources);

// The application cache folder of the desktop application ($XDG_CACHE_HOME or ~/.cache, then
// "com.vantrel.vantrelui"), or why it cannot be resolved.
vantrel_runtime::Result<fs::path> app_cache_dir();

}  // namespace vantrel_ui_commands::installed_apps
