#include "daemon/backend/alerts/desktop_notifier.h"

#include <pthread.h>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::desktop_notifier {

namespace {
constexpr std::string_view kTarget = "vantrel_block_notification";
}

std::string app_blocked_body(const std::string& app) {
  return "Vantrel blocked " + app;
}

NoticeQueue::NoticeQueue(std::shared_ptr<vantrel_platform::notices::Notices> notices, std::string thread_name,
                         std::size_t capacity)
    : notices_(std::move(notices)),
      thread_name_(std::move(thread_name)),
      capacity_(capacity),
      worker_([this] { run(); }) {}

NoticeQueue::~NoticeQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  worker_.join();
}

bool NoticeQueue::post(std::string title, std::string body, Failed failed) {
  {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= capacity_) {
      lock.unlock();
      VLOG_WARN(kTarget, "block_notification: notice queue full; notice dropped", {"title", title});
      if (failed) failed("the notice queue is full");
      return false;
    }
    queue_.push_back(Queued{std::move(title), std::move(body), std::move(failed)});
  }
  cv_.notify_all();
  return true;
}

void NoticeQueue::flush() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void NoticeQueue::run() {
  pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (stopping_) return;
    auto [title, body, failed] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    VLOG_INFO(kTarget, "block_notification: showing desktop notification", {"title", title}, {"body", body});
    if (auto shown = notices_->show(title, body); shown) {
      VLOG_DEBUG(kTarget, "block_notification: desktop notification delivered", {"title", title},
                 {"body", body});
    } else {
      // A poster that asked to hear of failures logs them in its own words.
      if (failed) {
        failed(shown.error().message);
      } else {
        VLOG_WARN(kTarget, "block_notification: desktop notification failed", {"title", title},
                  {"error", shown.error().message});
      }
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace vantrel_daemon_backend::desktop_notifier
