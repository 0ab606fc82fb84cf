#include "daemon/backend/alerts/desktop_notifier.h"

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::desktop_notifier {

namespace {
constexpr std::string_view kTarget = "vantrel_block_notification";
}

std::string app_blocked_body(const std::string& app) {
  return "Vantrel blocked " + app;
}

NoticeQueue::NoticeQueue(std::shared_ptr<vantrel_platform::notices::Notices> notices, std::string thread_name,
                         std::size_t capacity, const vantrel_runtime::ThreadStart& start)
    : notices_(std::move(notices)), thread_name_(std::move(thread_name)), capacity_(capacity) {
  auto worker = vantrel_runtime::start_named_thread(
      thread_name_, [this] { run(); }, start);
  if (worker)
    worker_ = std::move(*worker);
  else
    start_error_ = worker.error().message;
}

NoticeQueue::~NoticeQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Posted NoticeQueue::offer(std::string title, std::string body, Failed failed) {
  Posted outcome = Posted::Queued;
  {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable())
      outcome = Posted::NoThread;
    else if (queue_.size() >= capacity_)
      outcome = Posted::Full;
    else
      queue_.push_back(Queued{std::move(title), std::move(body), std::move(failed)});
  }
  if (outcome == Posted::Queued) {
    cv_.notify_all();
  } else if (failed) {
    failed(outcome == Posted::Full ? "the notice queue is full" : "no notification thread");
  }
  return outcome;
}

bool NoticeQueue::post(std::string title, std::string body, Failed failed) {
  const std::string shown_title = title;
  const std::string shown_body = body;
  switch (offer(std::move(title), std::move(body), std::move(failed))) {
    case Posted::Queued:
      return true;
    case Posted::Full:
      VLOG_WARN(kTarget, "block_notification: notice queue full; notice dropped", {"title", shown_title});
      return false;
    case Posted::NoThread:
      VLOG_WARN(kTarget, "block_notification: no notification thread; dropped one", {"body", shown_body});
      return false;
  }
  return false;
}

void NoticeQueue::flush() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void NoticeQueue::run() {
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
