// The blocked-app notice: what the daemon does each time the app blocker has ended an application.
// The block goes into the block log (kind "app", so it counts for its profiles and in the statistics),
// and the user sees a desktop notice unless they switched those off.
//
// Called from the app blocker's own thread; it touches only the block log (which locks itself) and
// the notice poster (which queues), so it never waits on the notification service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/backend/activity/block_log.h"

namespace vantrel_daemon_server::block_notification {

inline constexpr std::string_view kTarget = "vantrel_block_notification";

// One ended application, as the app blocker names it.
struct BlockedAppNotice {
  std::string display_name;
  std::string bundle_id;
};

// Shows one notice; `failed` is called with the error's text when it could not be shown.
using ShowNotice =
    std::function<void(std::string title, std::string body, std::function<void(std::string error)> failed)>;

struct NoticeDeps {
  std::shared_ptr<vantrel_daemon_backend::block_log::BlockLog> block_log;  // may be null
  std::function<bool()> notice_wanted;  // the user's notification preference
  ShowNotice show;
};

// The notice's label: the display name, or the bundle id when the name is empty.
std::string label_of(const BlockedAppNotice& notice);

// Logs the notice, records it and shows the desktop notice when wanted.
void on_blocked_app_notice(const NoticeDeps& deps, const BlockedAppNotice& notice);

}  // namespace vantrel_daemon_server::block_notification
