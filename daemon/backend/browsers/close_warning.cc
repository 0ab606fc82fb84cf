#include "daemon/backend/browsers/close_warning.h"

namespace vantrel_daemon_backend::close_warning {

PanelText panel_text(const CloseWarning& w, std::string_view n) {
  const std::string name(n);
  const std::string countdown = name + " closes in " + std::to_string(w.seconds_left) + " s.";
  PanelText t;
  std::string body;
  switch (w.kind) {
    case WarningKind::AddonMissing:
      t.title = name + " isn't protected yet";
      body = "Add the Vantrel extension so your website blocks work here.";
      t.button = "Add extension";
      break;
    case WarningKind::PrivateWindows:
      t.title = "Private windows aren't protected";
      body = "Allow Vantrel in " + name + "'s private windows so your blocks work there too.";
      t.button = "Allow in private windows";
      break;
    case WarningKind::SafariExtension:
      t.title = name + " isn't protected";
      body = "Turn on Vantrel in Safari Settings, under Extensions.";
      t.button = "Turn it on";
      break;
  }
  if (w.retry_in_ms) {
    const auto minutes = (*w.retry_in_ms + 59999) / 60000;
    t.message = "You've used this hour's setup time for " + name + ". Try again in " +
                std::to_string(minutes) + " min. " + countdown;
    t.button_enabled = false;
  } else {
    t.message = body + " Otherwise " + countdown;
    t.button_enabled = true;
  }
  return t;
}

std::string fallback_display_name(std::string_view family) {
  if (family == "firefox") return "Firefox";
  if (family == "chrome") return "Chrome";
  if (family == "safari") return "Safari";
  return "this browser";
}

}  // namespace vantrel_daemon_backend::close_warning
