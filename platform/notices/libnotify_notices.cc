#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "platform/loader/shared_library.h"
#include "platform/notices/notices.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"

namespace vantrel_platform::notices {

namespace {

// libnotify (and the image libraries it brings) is opened for the first notice.
#define VANTREL_LIBNOTIFY_CALLS(F)    \
  F(notify_is_initted)                \
  F(notify_init)                      \
  F(notify_uninit)                    \
  F(notify_notification_new)          \
  F(notify_notification_set_app_name) \
  F(notify_notification_set_hint)     \
  F(notify_notification_show)

struct LibnotifyCalls {
  VANTREL_LIBNOTIFY_CALLS(VANTREL_LOADED_CALL)
};

vantrel_runtime::Result<LibnotifyCalls> open_libnotify() {
  auto lib = VANTREL_TRY(loader::open_library({"libnotify.so.4"}));
  LibnotifyCalls calls;
  VANTREL_LIBNOTIFY_CALLS(VANTREL_RESOLVE_CALL)
  return calls;
}

const vantrel_runtime::Result<LibnotifyCalls>& libnotify() {
  static const vantrel_runtime::Result<LibnotifyCalls> opened = open_libnotify();
  return opened;
}

class LibnotifyNotices final : public Notices {
 public:
  vantrel_runtime::Result<void> show(const std::string& title, const std::string& body) override {
    // libnotify keeps process-wide state: one notice at a time.
    std::lock_guard lock(mutex_);
    const auto& opened = libnotify();
    if (!opened) return std::unexpected(opened.error());
    const LibnotifyCalls& notify = *opened;
    if (!notify.notify_is_initted() && !notify.notify_init(kAppName))
      return vantrel_runtime::fail("libnotify could not start");
    const auto summary = vantrel_runtime::sanitize_utf8(title);
    const auto text = vantrel_runtime::sanitize_utf8(body);
    NotifyNotification* n = notify.notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    notify.notify_notification_set_app_name(n, kAppName);
    notify.notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kDesktopEntry));
    GError* error = nullptr;
    const bool shown = notify.notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      std::string message = error ? error->message : "the notification service refused the notice";
      if (error) g_error_free(error);
      // The cached connection may be the broken part: start afresh next time.
      notify.notify_uninit();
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
