#include "daemon/server/block_notification.h"

#include "daemon/backend/alerts/desktop_notifier.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::block_notification {

std::string label_of(const BlockedAppNotice& notice) {
  return notice.display_name.empty() ? notice.bundle_id : notice.display_name;
}

void on_blocked_app_notice(const NoticeDeps& deps, const BlockedAppNotice& notice) {
  const std::string label = label_of(notice);
  VLOG_INFO(kTarget, "block_notification: received blocked-app notice", {"display_name", notice.display_name},
            {"bundle_id", notice.bundle_id}, {"label", label});
  if (deps.block_log) {
    // At 0: the block log's own clock says when.
    deps.block_log->record_event(vantrel_daemon_backend::block_log::BlockKind::App, label, notice.bundle_id,
                                 0, std::nullopt);
  }
  if (!deps.show || (deps.notice_wanted && !deps.notice_wanted())) return;
  namespace notifier = vantrel_daemon_backend::desktop_notifier;
  deps.show(notifier::kAppBlockedTitle, notifier::app_blocked_body(label),
            [display_name = notice.display_name, bundle_id = notice.bundle_id](const std::string& error) {
              VLOG_WARN(kTarget, "block_notification: failed to show desktop notification", {"error", error},
                        {"display_name", display_name}, {"bundle_id", bundle_id});
            });
}

}  // namespace vantrel_daemon_server::block_notification
