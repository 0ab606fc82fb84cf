// The desktop tracker as the profile backend sees it: today's usage statistics, a broadcast of fresh
// snapshots, and the window probe's status. Until focus tracking runs on this platform the tracker
// holds an empty day and a probe that reports no graphical login to watch; whatever feeds it later
// (the focus feed, or a test) hands it snapshots through `publish`.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/backend/sensing_inputs.h"
#include "shared/runtime/broadcast.h"

namespace vantrel_daemon_backend {

using profile_executor::ProbeStatus;

// The focused window.
struct WindowSnapshot {
  std::optional<std::string> exe_path;
  std::string process_name;
  bool operator==(const WindowSnapshot&) const = default;
};

// A self-contained copy of the tracker's day.
struct DesktopStatisticsSnapshot {
  std::uint32_t day_key = 0;                              // the tracker's day; 0 before the first
  std::map<std::string, std::uint64_t> exe_path_seconds;  // today's seconds per executable
  std::map<std::string, std::string> exe_process_names;   // per executable, its process name
  std::map<std::string, std::uint64_t> website_buckets;   // today's seconds per site host
  std::optional<WindowSnapshot> current_focus;            // the foreground window
  std::optional<std::string> current_bucket_key;          // what is being timed now
  std::uint64_t current_since_unix_ms = 0;                // since when (with the key)
  std::optional<std::string> current_site_host;           // the active browser tab's host
  // No focus tracking runs here yet: no graphical login to watch.
  ProbeStatus probe_status{2, std::string("no_gui_session")};
};

using SharedSnapshot = std::shared_ptr<const DesktopStatisticsSnapshot>;

class DesktopTracker {
 public:
  DesktopTracker();
  DesktopTracker(const DesktopTracker&) = delete;
  DesktopTracker& operator=(const DesktopTracker&) = delete;

  // A receiver of every snapshot published from now on; it reports Closed once the tracker is gone.
  vantrel_runtime::BroadcastReceiver<SharedSnapshot> subscribe() const;
  // Today's statistics as they stand.
  DesktopStatisticsSnapshot statistics_snapshot() const;
  // The current window probe's status.
  ProbeStatus probe_status() const;

  // Replaces the day and broadcasts it.
  void publish(DesktopStatisticsSnapshot snapshot);
  void set_probe_status(ProbeStatus status);

 private:
  mutable std::mutex mutex_;
  DesktopStatisticsSnapshot snapshot_;
  vantrel_runtime::BroadcastSender<SharedSnapshot> sender_;
};

using SharedDesktopTracker = std::shared_ptr<DesktopTracker>;

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
std::uint64_t unix_ms_now();

}  // namespace vantrel_daemon_backend
