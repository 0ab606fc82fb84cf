// The page's browser set-up: the browsers of this machine with their add-on families, opening a
// browser's add-on page, and allowing the add-on in private windows. While the user sets an add-on
// up, the daemon is asked to hold the browser open (it otherwise closes browsers that run without a
// working add-on).
//
// A page is opened in one particular browser by starting "/usr/bin/gtk-launch" with the browser's
// desktop file id and the address: one program and its argument vector, never a shell; the desktop's
// location page is started the same way. Safari does not run on this system, so its settings
// shortcut answers that it is not available.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/daemon_shared/browser_inventory.h"
#include "shared/runtime/error.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/system/location_settings.h"

namespace vantrel_ui_commands::browser_commands {

inline constexpr std::string_view kTarget = "vantrel_ui_commands::browser_inventory";
inline constexpr std::string_view kLaunchProgram = "/usr/bin/gtk-launch";

// How a started program ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number
  bool success() const { return !signaled && code == 0; }
  // "exit status: 1", "signal: 9".
  std::string display() const;
  bool operator==(const ExitStatus&) const = default;
};

// Starts programs. The real one spawns the program with exactly `args` after the program's own name
// (no shell, no descriptor but the standard three inherited) and waits for it to exit.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // The exit status, or the system's text for why the program could not be started.
  virtual vantrel_runtime::Result<ExitStatus> run(const std::string& program,
                                                  const std::vector<std::string>& args) = 0;
};
std::shared_ptr<Launcher> system_launcher();

// What the commands use of the machine. The defaults scan this machine and start real programs.
struct Environment {
  std::shared_ptr<Launcher> launcher = system_launcher();
  std::function<std::vector<vantrel_daemon_shared::browser_inventory::DetectedBrowser>()> detect = [] {
    return vantrel_daemon_shared::browser_inventory::detect_browsers();
  };
  // The extension identity document (JSON text), read afresh at each use.
  std::string identity_document;
  // The desktop session and its installed entries, read afresh at each use.
  std::function<location_settings::Desktop()> desktop = location_settings::this_desktop;
};
// The application's own identity document: the add-on's ids and the native-messaging host's name.
std::string builtin_identity_document();
std::shared_ptr<Environment> default_environment();

// The page's row for one browser: bundleId, name, installId, extensionFamily and addonUrl (both null
// without a family), running.
nlohmann::ordered_json detected_browser_payload(
    const vantrel_daemon_shared::browser_inventory::DetectedBrowser& browser);

// The detected browsers, scanned on the blocking pool inside the span "shell.list_detected_browsers"
// (field browser_count); "browser scan failed: {error}" when the scan itself fails.
asio::awaitable<grpc_client::Outcome<nlohmann::ordered_json>> list_detected_browsers(const Environment& env);

// The daemon's answer about a setup window: whether the page must wait, and how long.
struct Hold {
  bool must_wait = false;
  std::uint64_t retry_in_ms = 0;
  bool operator==(const Hold&) const = default;
};
// Asks the daemon to hold a setup window open for the browser's family. No family: no question,
// no wait. A daemon that cannot be asked is logged and counts as no need to wait.
asio::awaitable<Hold> hold_browser_open_for_addon_install(std::string_view bundle_id);

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};
// "Vantrel has no extension for \"{id}\"" (the id quoted and escaped).
std::string no_extension_text(std::string_view trimmed_id);
// The launch of the family's add-on page in that browser: gtk-launch, the trimmed id, the page.
grpc_client::Outcome<Command> addon_page_open_command(std::string_view bundle_id);
// Runs that command and waits for it.
asio::awaitable<grpc_client::Outcome<void>> open_addon_page(Launcher& launcher, std::string_view bundle_id);
// Opens `url` in the browser of `bundle_id` (already trimmed).
asio::awaitable<grpc_client::Outcome<void>> open_in_browser(Launcher& launcher, std::string bundle_id,
                                                            std::string url);
// The browser's own page with the add-on's private-window switch: "about:addons" for firefox,
// "chrome://extensions/?id={chromeExtensionId}" for chrome ("chrome://extensions/" when the
// document does not give the id), none for any other family.
std::optional<std::string> private_windows_switch_url(std::string_view family,
                                                      std::string_view identity_document);
// Hold, then the browser's switch page, else the add-on's own settings through the daemon, else
// the add-on page.
asio::awaitable<grpc_client::Outcome<void>> allow_private_windows(const Environment& env,
                                                                  std::string_view bundle_id);

// The Safari extension's settings pane, or Safari brought forward: neither exists on this system.
grpc_client::Outcome<void> show_safari_extension_settings_or_safari();
// Hold (bundle id as the page sent it), then unless the daemon asks to wait, the Safari settings:
// {"opened": bool, "retryInMs": ms}, or the error text.
asio::awaitable<grpc_client::Outcome<nlohmann::json>> open_safari_extension_settings(
    std::string_view bundle_id);

// open_location_settings_command: the desktop's location page started with gtk-launch and waited
// for, whatever its exit status; the error text when it could not be started, or when this desktop
// has no such page (nothing is started then).
asio::awaitable<grpc_client::Outcome<void>> open_location_settings(const Environment& env);

// open_addon_page_command: the family of the trimmed id picks the Safari settings or the add-on
// page; the answer is {"opened", "retryInMs"} or the error text.
asio::awaitable<grpc_client::Outcome<nlohmann::json>> open_addon_page_answer(const Environment& env,
                                                                             std::string_view bundle_id);
// allow_private_windows_command: null on success, or the error text.
asio::awaitable<grpc_client::Outcome<nlohmann::json>> allow_private_windows_answer(
    const Environment& env, std::string_view bundle_id);

}  // namespace vantrel_ui_commands::browser_commands
