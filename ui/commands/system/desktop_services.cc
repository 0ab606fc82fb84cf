// This machine's services for the synchronous commands: notifications through the freedesktop
// notification service (libnotify), URLs through GIO's default handler, the sign-in's files in the
// desktop configuration folder, and the delayed end of the process after a full removal.
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/paths/paths.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/installer/linux_installer.h"
#include "ui/commands/system/system_commands.h"

namespace vantrel_ui_commands::system_commands {
namespace {

namespace rt = vantrel_runtime;

std::mutex window_quit_mu;
std::function<void()> window_quit;  // guarded by window_quit_mu

// The message of `error` (freed), or `fallback` when there is none.
std::string take_message(GError* error, std::string_view fallback) {
  std::string out = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return out;
}

rt::Result<void> show_with_libnotify(const Notification& n) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Vantrel"); });
  if (!ready) return rt::fail("the notification service could not be set up");
  NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
  notify_notification_set_app_name(note, "Vantrel");
  // The desktop entry the notification service shows the application by.
  notify_notification_set_hint_string(note, "desktop-entry", "com.vantrel.vantrelui");
  if (n.loud) notify_notification_set_hint_string(note, "sound-name", "message-new-instant");
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!shown) return rt::fail(take_message(error, "the notification service did not show it"));
  if (error != nullptr) g_error_free(error);
  return {};
}

rt::Result<void> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  return rt::fail(take_message(error, "no application opened it"));
}

}  // namespace

Services Services::of_this_system() {
  Services s;
  s.installer = daemon_installer::on_this_system();
  s.companion = companion_bridge::of_this_system();
  s.show_notification = show_with_libnotify;
  s.open_uri = open_with_default_handler;
  s.sign_in_dir = [] { return vantrel_platform::paths::process_paths().app_config_dir(); };
  s.dev_account_locations = [] { return dev_accounts::Locations::of_process(); };
  s.end_process_after_removal = [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(4));
      std::function<void()> quit;
      {
        std::lock_guard lock(window_quit_mu);
        quit = window_quit;
      }
      if (quit) {
        VLOG_INFO("app_lib", "Vantrel was removed from this computer; closing the window");
        quit();
        // The shutdown runs on the main thread; should it hang, the process still ends.
        std::this_thread::sleep_for(std::chrono::seconds(15));
      }
      std::fflush(nullptr);
      ::_exit(0);
    }).detach();
  };
  return s;
}

void set_window_quit(std::function<void()> quit) {
  std::lock_guard lock(window_quit_mu);
  window_quit = std::move(quit);
}

}  // namespace vantrel_ui_commands::system_commands
