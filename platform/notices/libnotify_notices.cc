#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "platform/notices/notices.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::notices {

namespace {

class LibnotifyNotices final : public Notices {
 public:
  vantrel_runtime::Result<void> show(const std::string& title, const std::string& body) override {
    // libnotify keeps process-wide state: one notice at a time.
    std::lock_guard lock(mutex_);
    if (!notify_is_initted() && !notify_init(kAppName))
      return vantrel_runtime::fail("libnotify could not start");
    const auto summary = vantrel_runtime::sanitize_utf8(title);
    const auto text = vantrel_runtime::sanitize_utf8(body);
    NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    notify_notification_set_app_name(n, kAppName);
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopEntry));
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string message = error ? error->message : "the notification service refused the notice";
      if (error) g_error_free(error);
      // The cached connection may be the broken part: start afresh next time.
      notify_uninit();
      return vantrel_runtime::fail(message);
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Notices> libnotify_notices() {
  return std::make_unique<LibnotifyNotices>();
}

}  // namespace vantrel_platform::notices
