#include "daemon/backend/alerts/disguise_alerts.h"

#include "daemon/backend/activity/app_catalog.h"
#include "daemon/backend/alerts/disguise_reports.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::disguise_alerts {

namespace {
constexpr std::string_view kTarget = "vantrel_block_notification";
}

std::shared_ptr<desktop_notifier::NoticeQueue> notice_queue(
    std::shared_ptr<vantrel_platform::notices::Notices> notices, const vantrel_runtime::ThreadStart& start) {
  auto queue = std::make_shared<desktop_notifier::NoticeQueue>(std::move(notices), kNotifyThread,
                                                               kQueuedNotices, start);
  if (!queue->running())
    VLOG_WARN(kTarget, "no notification thread; disguise notices will be dropped",
              {"error", queue->start_error()});
  return queue;
}

Poster queue_poster(std::shared_ptr<desktop_notifier::NoticeQueue> queue) {
  return [queue = std::move(queue)](Notice n) { return queue->offer(std::move(n.title), std::move(n.body)); };
}

std::optional<std::string> catalog_name(const std::string& pattern) {
  const auto& catalog = app_catalog::global_catalog();
  auto id = catalog.service_for_app(pattern);
  if (!id) return std::nullopt;
  auto it = catalog.services.find(*id);
  if (it == catalog.services.end()) return std::nullopt;
  return it->second.display_name;
}

DisguiseAlerts::DisguiseAlerts(std::shared_ptr<Sink> next, NameLookup names, Poster poster, SteadyNow now)
    : next_(std::move(next)), names_(std::move(names)), poster_(std::move(poster)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void DisguiseAlerts::report_disguise_event(vantrel_daemon_shared::disguise::DisguiseEvent event) {
  const auto now = now_();
  std::optional<std::string> resolved = names_ ? names_(event.pattern) : std::nullopt;
  if (!resolved) {
    const std::string trimmed(vantrel_runtime::trim_white_space(event.app_name));
    if (!trimmed.empty()) resolved = trimmed;
  }
  if (!resolved) resolved = disguise_reports::app_name_from_pattern(event.pattern);
  const std::string app = resolved.value_or(kFallbackName);
  VLOG_INFO(kTarget, "block_notification: a renamed copy of a blocked app was caught", {"app", app},
            {"pattern", event.pattern}, {"disguised_name", event.disguised_name()},
            {"disguised_path", event.path});

  bool raise = true;
  {
    std::lock_guard lock(mutex_);
    auto it = recent_.find(event.pattern);
    if (it != recent_.end() && now - it->second < kNoticeEvery) {
      raise = false;
    } else {
      std::erase_if(recent_, [&](const auto& e) { return now - e.second >= kNoticeEvery; });
      recent_[event.pattern] = now;
    }
  }
  if (!raise) {
    VLOG_DEBUG(kTarget, "block_notification: renamed copy debounced", {"pattern", event.pattern});
  } else if (poster_) {
    Notice notice{"App blocked", "A renamed copy of " + app + " was blocked"};
    const std::string body = notice.body;
    switch (poster_(std::move(notice))) {
      case Posted::Queued:
        break;
      case Posted::Full:
        VLOG_WARN(kTarget, "block_notification: notifications are not being shown; dropped one",
                  {"body", body});
        break;
      case Posted::NoThread:
        VLOG_WARN(kTarget, "block_notification: no notification thread; dropped one", {"body", body});
        break;
    }
  }
  if (next_) {
    event.app_name = resolved.value_or("");
    next_->report_disguise_event(std::move(event));
  }
}

}  // namespace vantrel_daemon_backend::disguise_alerts
