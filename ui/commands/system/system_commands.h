// What the synchronous commands, the account summary and the companion commands reach on this
// machine, as one set of services so tests hand in fakes: the installer, the companion bridge, the
// desktop notification, the default-browser opener, the sign-in's saved files, the developer test
// accounts and the delayed end of the process after a full removal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/runtime/error.h"
#include "ui/commands/account/dev_accounts.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/installer/daemon_installer.h"
#include "ui/commands/system/companion_bridge.h"

namespace vantrel_ui_commands::system_commands {

struct Notification {
  std::string title;
  std::string body;
  bool loud = false;
};

struct Services {
  std::shared_ptr<daemon_installer::Installer> installer;
  std::shared_ptr<companion_bridge::CompanionBridge> companion;
  // Shows one notification, blocking until the notification service took it; runs on a thread of
  // its own. The error text is written to standard error by the caller.
  std::function<vantrel_runtime::Result<void>(const Notification&)> show_notification;
  // Opens `uri` in the user's default handler.
  std::function<vantrel_runtime::Result<void>(const std::string& uri)> open_uri;
  // The folder of the sign-in's saved token and profile name; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> sign_in_dir;
  std::function<dev_accounts::Locations()> dev_account_locations;
  // Ends the process with status 0 after the given delay, from a detached thread.
  std::function<void()> end_process_after_removal;

  // This machine: the not-installed installer, no companion, the freedesktop notification
  // service, GIO's default-handler launch, the desktop configuration folder, the process's test
  // account places and a 4-second delayed end (through the window's own quit, see below).
  static Services of_this_system();
};

// How the window program ends its window's loop (thread-safe), set once by its `main` before the
// commands run: the end after a full removal then goes through the program's own shutdown, with its
// lines and its flush. Without it (no window), the process ends at once after the delay.
void set_window_quit(std::function<void()> quit);

// The saved sign-in token ("vantrel_oidc_access_token.jwt") and profile name
// ("vantrel_oidc_profile_name.txt") of `dir`, trimmed; nothing when missing or empty.
std::optional<std::string> read_saved_token(const std::filesystem::path& dir);
std::optional<std::string> read_saved_profile_name(const std::filesystem::path& dir);

// Whether open_external_url hands `url` on: only web and mail addresses reach the default handler.
bool is_openable_url(std::string_view url);

// Registers the developer-account, synchronous and companion commands over `services`.
void register_system_commands(CommandBodies& bodies, Services services);

// The two halves register_system_commands adds besides the synchronous commands.
void register_dev_account_commands(CommandBodies& bodies);
void register_companion_commands(CommandBodies& bodies,
                                 std::shared_ptr<companion_bridge::CompanionBridge> bridge);

}  // namespace vantrel_ui_commands::system_commands
