// The daemon's desktop notices: a queue with one worker thread, so that whoever posts a notice (the
// app blocker, the disguise alerts) never waits on the notification service, and a service that
// fails or hangs costs only its own notices.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/notices/notices.h"
#include "shared/runtime/named_thread.h"

namespace vantrel_daemon_backend::desktop_notifier {

// The blocked-app notice.
inline constexpr const char* kAppBlockedTitle = "App blocked";
std::string app_blocked_body(const std::string& app);

// What became of a notice handed to the queue.
enum class Posted { Queued, Full, NoThread };

class NoticeQueue {
 public:
  // The worker is named `thread_name` (Linux keeps its first 15 bytes). When the system refuses
  // the thread, the queue stays without one: `running` is false and every notice is dropped.
  NoticeQueue(std::shared_ptr<vantrel_platform::notices::Notices> notices, std::string thread_name,
              std::size_t capacity = 32, const vantrel_runtime::ThreadStart& start = {});
  ~NoticeQueue();  // shows nothing more; waits for a notice being shown
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;

  // Whether the worker started, and why not.
  bool running() const { return worker_.joinable(); }
  const std::string& start_error() const { return start_error_; }

  // Called on the worker with the error's text when the notice could not be shown.
  using Failed = std::function<void(const std::string& error)>;

  // Queues a notice without waiting and says what became of it; logs nothing. `failed`, when
  // given, is told when the notice is dropped or the service refuses it.
  Posted offer(std::string title, std::string body, Failed failed = {});
  // `offer`, with a warning for a dropped notice; true when queued.
  bool post(std::string title, std::string body, Failed failed = {});
  // Waits until every queued notice was shown or failed.
  void flush();

 private:
  void run();

  std::shared_ptr<vantrel_platform::notices::Notices> notices_;
  const std::string thread_name_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Queued {
    std::string title;
    std::string body;
    Failed failed;
  };
  std::deque<Queued> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::string start_error_;
  std::thread worker_;
};

}  // namespace vantrel_daemon_backend::desktop_notifier
