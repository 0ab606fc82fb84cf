// The durable queue of partner reports about renamed copies of blocked applications: repeated
// catches of one pattern within one UTC clock hour fold into one report with a count, at most 64
// reports are kept, and the queue is kept in "disguise_reports.json" (owner-only) so that reports
// survive restarts and offline periods until they are delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/daemon_shared/location.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_backend::disguise_reports {

inline constexpr std::size_t kMaxReports = 64;
inline constexpr std::uint64_t kHourMs = 3600000;
inline constexpr std::size_t kMaxFileBytes = 1 << 20;
inline constexpr std::uint32_t kQueueVersion = 1;

struct QueuedReport {
  std::string pattern;
  std::string app_name;
  std::string disguised_name;
  std::int64_t first_at_ms = 0;
  std::int64_t last_at_ms = 0;
  std::uint32_t count = 1;
  std::optional<std::vector<std::string>> profile_ids;
  std::int64_t not_before_ms = 0;
  std::uint32_t failures = 0;
  bool operator==(const QueuedReport&) const = default;
};

std::string encode_queue(const std::vector<QueuedReport>& reports);
// The file's reports; "unknown queue version" as the error of a version other than 1.
vantrel_runtime::Result<std::vector<QueuedReport>> decode_queue(std::string_view text);

// A readable application name from a blocked-app pattern ("^Chat$" gives Chat, "com.example.Chat"
// gives Chat, a Windows path ending in game.exe gives game), or none.
std::optional<std::string> app_name_from_pattern(std::string_view pattern);

// What delivers the reports to the partners: an answer per report. The delivery loop that drives it
// comes with the partner service; until it runs, the queue is kept and saved as a signed-out
// user's would be.
enum class UplinkError { SignedOut, Temporary, Refused };
struct UplinkAnswer {
  std::string attempt_id;
  bool deduplicated = false;
  std::uint32_t partners_told = 0;
};
class DisguiseUplink {
 public:
  virtual ~DisguiseUplink() = default;
  virtual std::expected<UplinkAnswer, UplinkError> send(const QueuedReport& report,
                                                        std::uint32_t attempt) = 0;
};
// Answers every report with SignedOut: nothing leaves the queue.
class SignedOutUplink final : public DisguiseUplink {
 public:
  std::expected<UplinkAnswer, UplinkError> send(const QueuedReport&, std::uint32_t) override {
    return std::unexpected(UplinkError::SignedOut);
  }
};

class DisguiseReports final : public vantrel_daemon_shared::disguise::DisguiseEventSink,
                              public std::enable_shared_from_this<DisguiseReports> {
 public:
  // The queue kept in `path` (memory only without one); never fails.
  static std::shared_ptr<DisguiseReports> load(std::optional<std::filesystem::path> path);

  void report_disguise_event(vantrel_daemon_shared::disguise::DisguiseEvent event) override;
  // Saves the queue when it changed since the last save.
  void persist_if_dirty();

  std::vector<QueuedReport> reports() const;
  // Replaces the queue (the delivery loop, once a pass changed it).
  void replace(std::vector<QueuedReport> reports);
  // Wakes once per change (a wake while nobody waits ends the next wait at once).
  vantrel_runtime::Notify& wake() { return wake_; }

  // Keeps the queue saved for the daemon's life: after every change and at least every 60 s.
  static void spawn_keeping(std::shared_ptr<DisguiseReports> reports, vantrel_runtime::TaskSet& tasks,
                            vantrel_runtime::Clock& clock);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::vector<QueuedReport> queue_;
  std::atomic<bool> dirty_{false};
  vantrel_runtime::Notify wake_;
};

}  // namespace vantrel_daemon_backend::disguise_reports
