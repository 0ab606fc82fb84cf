// The durable queue of partner reports about renamed copies of blocked applications: repeated
// catches of one pattern within one UTC clock hour fold into one report with a count, at most 64
// reports are kept, and the queue is kept in "disguise_reports.json" (owner-only) so that reports
// survive restarts and offline periods until they are delivered.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backend/catalog.h"
#include "partners.pb.h"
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

// Why a report did not go out, as the delivery loop acts on it.
struct ReportError {
  enum class Kind {
    SignedOut,   // no usable credential, or the cloud answered UNAUTHENTICATED: wait for a token
    RetryLater,  // try this report again after `retry_after_seconds`
    Refused,     // the cloud will never take this report: drop it (`reason` says why)
  };
  Kind kind = Kind::SignedOut;
  std::uint64_t retry_after_seconds = 0;
  std::string reason;
  bool operator==(const ReportError&) const = default;
};

// What delivers the reports to the partners (the cloud's PartnerService, in the server's cloud glue):
// one report's request and its 1-based attempt number, answered with the cloud's response or why it
// did not go out.
using ReportAnswer = std::expected<vantrel_daemon_protobuf::ReportDisguiseAttemptResponse, ReportError>;
class DisguiseUplink {
 public:
  virtual ~DisguiseUplink() = default;
  virtual asio::awaitable<ReportAnswer> send(vantrel_daemon_protobuf::ReportDisguiseAttemptRequest request,
                                             std::uint32_t attempt) = 0;
};

// The request that carries one queued report from this device.
vantrel_daemon_protobuf::ReportDisguiseAttemptRequest request_for(const QueuedReport& report,
                                                                  const std::string& device_id);

// The ids of the profiles that block an application pattern.
using ProfileLookup = std::function<std::vector<std::string>(const std::string& pattern)>;

inline constexpr std::int64_t kExpiryMs = 7LL * 24 * 3600 * 1000;
inline constexpr std::chrono::seconds kStalledWait{60};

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

  // One delivery pass at the clock's present: expire week-old reports, look up the blocking profiles
  // of new ones, send the due ones one at a time and apply each answer. True when it stalled
  // (signed out): the rest waits for a token.
  asio::awaitable<bool> pass(DisguiseUplink& uplink, const ProfileLookup& lookup,
                             const std::string& device_id, vantrel_runtime::Clock& clock);
  // The delivery loop: passes for the daemon's life, sleeping until the next report is due, a new
  // catch arrives, or (stalled) 60 s pass.
  static asio::awaitable<void> run(std::shared_ptr<DisguiseReports> reports,
                                   std::shared_ptr<DisguiseUplink> uplink, ProfileLookup lookup,
                                   std::string device_id, vantrel_runtime::Clock& clock);
  // Starts the delivery loop over `uplink`; the profiles that block a pattern come from the daemon's
  // profiles and block lists.
  static void spawn(std::shared_ptr<DisguiseReports> reports, std::shared_ptr<DisguiseUplink> uplink,
                    std::string device_id, SharedProfiles profiles, SharedBlockLists block_lists,
                    vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::vector<QueuedReport> queue_;
  std::atomic<bool> dirty_{false};
  vantrel_runtime::Notify wake_;
};

}  // namespace vantrel_daemon_backend::disguise_reports
