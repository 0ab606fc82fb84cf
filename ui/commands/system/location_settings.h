// Where the user allows this computer's location to be read. The location agent reads it through
// GeoClue, whose permission the desktop keeps: GNOME's Settings has a location page (its own panel,
// or the privacy panel on the versions before and after that one). The page is opened as its
// desktop entry with gtk-launch, like any application; a desktop without such a page gets a plain
// text saying what to do instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_ui_commands::location_settings {

// The desktop entries of GNOME's location page, the preferred first.
inline constexpr std::string_view kGnomePages[] = {"gnome-location-panel", "gnome-privacy-panel"};

// What the choice reads of the machine.
struct Desktop {
  std::string current_desktop;  // XDG_CURRENT_DESKTOP: names separated by ':'
  // Whether an application entry of this file id (no ".desktop") is installed.
  std::function<bool(std::string_view file_id)> has_entry;
};
// This session's: its XDG_CURRENT_DESKTOP and the XDG application folders.
Desktop this_desktop();

// Whether `current_desktop` names a desktop whose settings are GNOME's (GNOME, or Unity, which
// runs GNOME's Settings), compared without regard to case.
bool runs_gnome_settings(std::string_view current_desktop);

// The desktop entry that opens the location page, or none when this desktop has none installed.
std::optional<std::string> location_page(const Desktop& desktop);

// The answer where there is no page to open: "Could not open Location Services settings: " and what
// to do instead.
std::string no_page_text();

// The answer when starting the opener failed: "Could not open Location Services settings: {error}".
std::string launch_failed_text(std::string_view error);

}  // namespace vantrel_ui_commands::location_settings
