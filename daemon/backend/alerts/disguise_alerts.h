// The first sink of a caught renamed copy of a blocked application: a desktop notice at once (at
// most one per pattern every 5 s, shown on a thread of its own so the catcher never waits), then
// the event, with the application's resolved name, to the next sink (the partner report queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "daemon/backend/alerts/desktop_notifier.h"
#include "shared/daemon_shared/location.h"
#include "shared/runtime/named_thread.h"

namespace vantrel_daemon_backend::disguise_alerts {

inline constexpr std::chrono::seconds kNoticeEvery{5};
inline constexpr std::size_t kQueuedNotices = 8;
inline constexpr const char* kFallbackName = "a blocked app";
// The notices' thread (Linux shows its first 15 bytes, "vantrel-disguis").
inline constexpr const char* kNotifyThread = "vantrel-disguise-notify";

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

using Sink = vantrel_daemon_shared::disguise::DisguiseEventSink;
using NameLookup = std::function<std::optional<std::string>(const std::string& pattern)>;
// Queues a notice without waiting; what became of it.
using Posted = desktop_notifier::Posted;
using Poster = std::function<Posted(Notice)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The queue the notices wait in, with its thread "vantrel-disguise-notify" (room for 8). When the
// thread cannot start, a warning says so and every notice is dropped; events still go on.
std::shared_ptr<desktop_notifier::NoticeQueue> notice_queue(
    std::shared_ptr<vantrel_platform::notices::Notices> notices,
    const vantrel_runtime::ThreadStart& start = {});
// The poster over such a queue.
Poster queue_poster(std::shared_ptr<desktop_notifier::NoticeQueue> queue);

// The display name of the catalog service an app pattern belongs to.
std::optional<std::string> catalog_name(const std::string& pattern);

class DisguiseAlerts final : public Sink {
 public:
  DisguiseAlerts(std::shared_ptr<Sink> next, NameLookup names, Poster poster, SteadyNow now = nullptr);
  void report_disguise_event(vantrel_daemon_shared::disguise::DisguiseEvent event) override;

 private:
  std::shared_ptr<Sink> next_;
  NameLookup names_;
  Poster poster_;
  SteadyNow now_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> recent_;
};

}  // namespace vantrel_daemon_backend::disguise_alerts
