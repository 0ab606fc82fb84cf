#include "ui/commands/system/location_settings.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/applications/applications.h"

namespace vantrel_ui_commands::location_settings {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

Desktop this_desktop() {
  Desktop d;
  d.current_desktop = getenv_text("XDG_CURRENT_DESKTOP").value_or("");
  d.has_entry = [dirs = vantrel_platform::applications::application_dirs(getenv_text)](std::string_view id) {
    for (const auto& dir : dirs) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(dir / (std::string(id) + ".desktop"), ec)) return true;
    }
    return false;
  };
  return d;
}

bool runs_gnome_settings(std::string_view current_desktop) {
  std::size_t start = 0;
  while (start <= current_desktop.size()) {
    auto end = current_desktop.find(':', start);
    if (end == std::string_view::npos) end = current_desktop.size();
    const auto name = current_desktop.substr(start, end - start);
    if (same_name(name, "GNOME") || same_name(name, "Unity")) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> location_page(const Desktop& desktop) {
  // GNOME's Settings refuses to run in another desktop's session.
  if (!runs_gnome_settings(desktop.current_desktop) || !desktop.has_entry) return std::nullopt;
  for (std::string_view id : kGnomePages)
    if (desktop.has_entry(id)) return std::string(id);
  return std::nullopt;
}

std::string no_page_text() {
  return "Could not open Location Services settings: this desktop has no location settings page. Vantrel "
         "reads where this computer is through GeoClue: allow Vantrel in your desktop's privacy or location "
         "settings if it has them, or have an administrator allow the application \"vantrel\" in "
         "/etc/geoclue/geoclue.conf.";
}

std::string launch_failed_text(std::string_view error) {
  return "Could not open Location Services settings: " + std::string(error);
}

}  // namespace vantrel_ui_commands::location_settings
