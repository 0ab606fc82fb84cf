#include "daemon/backend/desktop_tracker.h"

#include <chrono>

namespace vantrel_daemon_backend {

namespace {
constexpr std::size_t kSnapshotBacklog = 16;
}

DesktopTracker::DesktopTracker() : sender_(kSnapshotBacklog) {}

vantrel_runtime::BroadcastReceiver<SharedSnapshot> DesktopTracker::subscribe() const {
  return sender_.subscribe();
}

DesktopStatisticsSnapshot DesktopTracker::statistics_snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

ProbeStatus DesktopTracker::probe_status() const {
  std::lock_guard lock(mutex_);
  return snapshot_.probe_status;
}

std::map<std::string, DayBuckets> DesktopTracker::usage_detail(const std::vector<std::string>& dates,
                                                               std::uint64_t) const {
  std::lock_guard lock(mutex_);
  if (dates.empty()) return snapshot_.days;
  std::map<std::string, DayBuckets> out;
  for (const auto& date : dates)
    if (auto it = snapshot_.days.find(date); it != snapshot_.days.end()) out.emplace(date, it->second);
  return out;
}

void DesktopTracker::publish(DesktopStatisticsSnapshot snapshot) {
  SharedSnapshot shared;
  {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
    shared = std::make_shared<const DesktopStatisticsSnapshot>(snapshot_);
  }
  sender_.send(std::move(shared));
}

void DesktopTracker::set_probe_status(ProbeStatus status) {
  std::lock_guard lock(mutex_);
  snapshot_.probe_status = std::move(status);
}

FocusCapability focus_capability(const ProbeStatus& status) {
  switch (status.status) {
    case 0:
      return FocusCapability::Full;
    case 1:
      return FocusCapability::AppOnlyFallback;
    default:
      return FocusCapability::Unavailable;
  }
}

std::uint64_t unix_ms_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace vantrel_daemon_backend
