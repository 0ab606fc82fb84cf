// Desktop notices (freedesktop notifications over the session bus): a title and a body, posted under
// the daemon's application name with the desktop application's entry as the notice's identity.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::notices {

// The application name every notice carries, and the desktop entry whose icon it shows (ours).
inline constexpr const char* kAppName = "VantrelDaemon";
inline constexpr const char* kDesktopEntry = "com.vantrel.vantrelui";

class Notices {
 public:
  virtual ~Notices() = default;
  // Shows one notice; returns once the notification service took it or refused it.
  virtual vantrel_runtime::Result<void> show(const std::string& title, const std::string& body) = 0;
};

// The session bus's notification service, through libnotify. Callable from any thread.
std::unique_ptr<Notices> libnotify_notices();

class FakeNotices final : public Notices {
 public:
  vantrel_runtime::Result<void> show(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(title, body);
    if (fail_) return vantrel_runtime::fail("notification service refused");
    return {};
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace vantrel_platform::notices
