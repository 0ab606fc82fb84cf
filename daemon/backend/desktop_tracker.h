// The desktop tracker as the profile backend and the usage handlers see it: today's usage
// statistics with the kept days, a broadcast of fresh snapshots, the hour-by-hour detail of chosen
// days, and the window probe's status. Until focus tracking runs on this platform the tracker holds
// an empty day, no kept days, and a probe that reports no graphical login to watch; whatever feeds
// it later (the focus feed, or a test) hands it snapshots through `publish`.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// One credited stretch of focus on one window bucket.
struct FocusTimeSegment {
  std::string bucket_key;
  std::uint64_t start_unix_ms = 0;
  std::uint64_t end_unix_ms = 0;
  bool operator==(const FocusTimeSegment&) const = default;
};

// Continuous stretches of use of a day, each naming its label by an index into `keys`.
struct DaySpans {
  struct Span {
    std::uint32_t key_index = 0;
    std::uint64_t start_unix_ms = 0;
    std::uint64_t end_unix_ms = 0;
    bool operator==(const Span&) const = default;
  };
  std::vector<std::string> keys;
  std::vector<Span> spans;
  bool operator==(const DaySpans&) const = default;
};

// One local day of usage.
struct DayBuckets {
  std::map<std::string, std::uint64_t> window_buckets;    // seconds per window bucket key
  std::map<std::string, std::uint64_t> exe_path_seconds;  // seconds per executable path
  std::map<std::string, std::string> exe_process_names;   // per executable, its process name
  std::map<std::string, std::uint64_t> website_buckets;   // seconds per site host
  std::vector<std::uint32_t> screen_hours;                // seconds per local hour 0-23
  std::map<std::string, std::vector<std::uint32_t>> app_hours;
  std::map<std::string, std::vector<std::uint32_t>> site_hours;
  DaySpans app_spans;
  DaySpans site_spans;
  bool operator==(const DayBuckets&) const = default;
};

// The window probe's status as the usage answers give it: 0 full (applications and window titles),
// 1 the application only (the title permission is missing), 2 unavailable (no graphical login).
enum class FocusCapability { Full, AppOnlyFallback, Unavailable };
FocusCapability focus_capability(const ProbeStatus& status);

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
  std::vector<FocusTimeSegment> focus_segments;         // oldest first
  std::map<std::string, std::uint64_t> window_buckets;  // today's seconds per window bucket key
  std::map<std::string, DayBuckets> days;               // the kept days by local date "YYYY-MM-DD"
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
  // The kept days among `dates` ("YYYY-MM-DD"; every kept day when empty), each once, by date.
  // `now_ms` is for crediting the running window, which the focus feed does once it runs here.
  std::map<std::string, DayBuckets> usage_detail(const std::vector<std::string>& dates,
                                                 std::uint64_t now_ms) const;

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
