// The warning shown before a browser without its add-on is closed: what it says, and the surface
// that shows it (a small panel at the top of the screen).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_daemon_backend::close_warning {

enum class WarningKind : std::uint8_t {
  AddonMissing = 0,     // the browser has no add-on session
  PrivateWindows = 1,   // the add-on is not allowed in private windows
  SafariExtension = 2,  // Safari's extension is off or does not answer
};

struct CloseWarning {
  std::optional<std::uint64_t> retry_in_ms;  // the family's setup allowance is used up
  std::string family;                        // "chrome", "firefox", ...
  std::uint64_t seconds_left = 0;            // until the browser is closed, rounded up
  std::uint32_t anchor_pid = 0;              // the focused browser application; 0 when unknown
  WarningKind kind = WarningKind::AddonMissing;
  bool operator==(const CloseWarning&) const = default;
};

struct PanelText {
  std::string title;
  std::string message;
  std::string button;
  bool button_enabled = true;
  bool operator==(const PanelText&) const = default;
};

PanelText panel_text(const CloseWarning& warning, std::string_view display_name);

// The browser's name as the panel shows it when the application does not tell its own.
std::string fallback_display_name(std::string_view family);

// What the enforcer drives; callable from any thread.
class CloseWarningSurface {
 public:
  virtual ~CloseWarningSurface() = default;
  virtual void show(CloseWarning warning) = 0;
  virtual void hide() = 0;
};

}  // namespace vantrel_daemon_backend::close_warning
