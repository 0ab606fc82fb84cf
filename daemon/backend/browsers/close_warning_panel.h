// The close warning on a Linux desktop: a small GTK panel at the top centre of the screen with the
// browser's icon, a title, the countdown and one button that asks for the family's setup window and
// opens the place where the add-on is installed or allowed.
//
// GTK runs in a helper process of its own ("vantrel-panel", next to the daemon's executable),
// started on the first warning and fed one line per change over a pipe, so that neither GTK's
// process-wide state nor a display that goes away (the session ended) can touch the daemon. A
// helper that cannot start (no display) is tried again a minute later; meanwhile warnings are not
// drawn and the enforcer's countdown runs as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/backend/browsers/browser_setup.h"
#include "daemon/backend/browsers/close_warning.h"

namespace vantrel_daemon_backend::close_warning_panel {

struct PanelHooks {
  // The setup window of a family (the enforcer's begin_addon_install); none: the button does nothing.
  std::function<browser_setup::SetupGrant(const std::string& family)> request_setup;
  // Asks the family's connected add-ons to open their settings; how many sessions got the request.
  std::function<std::size_t(const std::string& family)> ask_extension_settings;
  // Starts `executable` with `url` as its one argument; the default spawns it (no shell).
  std::function<void(const std::string& executable, const std::string& url)> open_in;
  // The panel helper; "vantrel-panel" beside this process's executable when empty.
  std::filesystem::path helper;
};

class PanelCloseWarnings final : public close_warning::CloseWarningSurface {
 public:
  explicit PanelCloseWarnings(PanelHooks hooks);
  ~PanelCloseWarnings() override;  // ends the helper

  void show(close_warning::CloseWarning warning) override;
  void hide() override;

  // What tests look at: the texts the helper last drew, how many changes were sent to it, whether
  // the panel is on screen, the button as a press would run it (returns once it ran), and a picture
  // of the panel as it is on screen (false when it is not shown).
  std::optional<close_warning::PanelText> drawn() const;
  std::uint64_t scheduled() const;
  bool visible() const;
  void press_button_and_wait();
  bool save_screenshot(const std::filesystem::path& png);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The surface the daemon attaches to its enforcer.
std::shared_ptr<PanelCloseWarnings> surface(PanelHooks hooks);

// Starts `executable` with `url` as one argument and reaps it on a thread of its own.
void spawn_with_url(const std::string& executable, const std::string& url);

// The helper's program: draws what the lines on stdin say and reports on stdout (see the .cc).
int run_panel_helper();

}  // namespace vantrel_daemon_backend::close_warning_panel
