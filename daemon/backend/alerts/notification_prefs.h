// The notification preferences (notification_prefs.json, schema version 1), read from the file each
// time they are needed.
#pragma once

#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::notification_prefs {

struct NotificationPreferences {
  bool show_app_blocked = true;  // a desktop notice when an application is blocked
  bool operator==(const NotificationPreferences&) const = default;
};

// The stored preferences, the defaults for an absent file, or the load error.
vantrel_runtime::Result<NotificationPreferences> load_notification_preferences();
// The decoder the loader runs on the file's text.
vantrel_runtime::Result<NotificationPreferences> decode_notification_preferences(std::string_view text);
// Inside the span "notification_prefs.save".
vantrel_runtime::Result<void> save_notification_preferences(const NotificationPreferences& preferences);
// Whether to show the app-blocked notice: the stored choice, or true (with a warning) when the
// preferences cannot be read.
bool app_blocked_notice_wanted();

}  // namespace vantrel_daemon_backend::notification_prefs
