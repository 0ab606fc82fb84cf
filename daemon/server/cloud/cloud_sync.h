// The daemon's side of cloud sync that every handler touches: the round requests and their
// coalescer, the sync pause, the sync token store, and the push-after-write guard.
//
// The rounds themselves run the sync engine (cloud_rounds.cc); without a token a round ends with the
// engine's answer for a missing one ("vantrel sync JWT not set; ...") without any call. The token
// store is the sync connection's (sync/auth.h).
//
// Sequence counters (owned by the backend, atomic): `sync_seq` is bumped by every write that leaves
// rows dirty and by every request through schedule_cloud_sync; `dirty_seq` is the largest sync_seq
// taken by such a write; `asked_seq` the largest covered by a round request.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daemon/server/cloud/round_coalescer.h"
#include "sync.pb.h"
#include "sync/auth.h"
#include "sync/state/sync_state.h"

namespace vantrel_daemon_server {

// One request for a round: the requester's trace context, the trigger, and a context the round is
// to link (the doorbell's open attempt). Contexts are W3C traceparent texts, empty when none.
struct CloudRoundRequest {
  std::string traceparent;
  std::string trigger;  // "rpc" or "doorbell"
  std::string link_traceparent;
};

// The outcome of a round: a failure text (none on success), whether the catalog changed, and how
// many pulled rows could not be read.
struct FullSync {
  std::optional<std::string> failure;
  bool changed = false;
  std::uint64_t unreadable_rows = 0;
  // Local changes the round kept out of its push, for the user (engine::FullSync::held_back).
  std::optional<std::string> held_back;
  // The account is larger than a pull carries, for the user (engine::FullSync::pull_too_large).
  std::optional<std::string> pull_too_large;
  bool pulled = false;  // the round's pull got its answer
  // The round failed because this device could not store what it got (engine::FullSync::store_failed).
  bool store_failed = false;
};

// The wait before a failed round runs again: the equal jitter of 2^min(failures, 9) s, at most
// 300 s (1-2 s after the first failure, 2-4 s after the second, ... 150-300 s from the ninth on).
// `jitter` outside [0, 1] counts as 0.
std::chrono::nanoseconds round_retry_delay(std::uint32_t failures, double jitter);

// What the rounds leave for the window's sync status and for the retry of a failed round: when the
// last round succeeded, how many rows its pull could not read, the failures since, and whether a
// retry is waiting. Thread-safe.
class RoundRecord {
 public:
  // A round that ran (a token was held) ended; `failure` none for success.
  void note(const std::optional<std::string>& failure, std::uint64_t unreadable_rows,
            std::int64_t now_unix_ms, std::optional<std::string> held_back = std::nullopt,
            std::optional<std::string> pull_too_large = std::nullopt, bool pulled = false);
  // What the last round that got to its push kept out of it; none when it pushed everything.
  std::optional<std::string> held_back() const;
  // Why the last round could not pull: its answer was too large; none once a pull came (a round that
  // failed before its pull was answered, as on a lost network, leaves the last word).
  std::optional<std::string> pull_too_large() const;
  // Unix milliseconds of the last successful round; 0 when none since the daemon started.
  std::int64_t last_success_unix_ms() const;
  std::uint64_t unreadable_rows() const;
  // Failed rounds since the last success.
  std::uint32_t failures() const;
  // The machine's network changed: the failures so far no longer set the next retry's back-off.
  void network_changed();
  // Arms the retry: true when none was waiting (the caller then waits and asks for the round).
  bool arm_retry();
  // The waiting retry fired: another failure may arm the next one.
  void retry_fired();

 private:
  mutable std::mutex mutex_;
  std::int64_t last_success_unix_ms_ = 0;
  std::uint64_t unreadable_rows_ = 0;
  std::optional<std::string> held_back_;
  std::optional<std::string> pull_too_large_;
  std::uint32_t failures_ = 0;
  bool retry_armed_ = false;
};

using RoundCoalescer = vantrel_daemon_server::round_coalescer::Coalescer<CloudRoundRequest, FullSync>;

// The text the sync engine fails with when no token is stored.
inline constexpr std::string_view kSyncJwtNotSet = vantrel_sync::auth::kJwtNotSet;

// The pause of cloud sync after the server refused this build as too old. Nothing of it is stored.
class CloudSyncStall {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CloudSyncStall(Clock clock = {});

  bool should_skip() const;
  std::optional<std::string> update_required_message() const;
  // Records the end of a round: `failure` none for success.
  void note_round(const std::optional<std::string>& failure);
  void clear();

 private:
  struct Pause {
    std::chrono::steady_clock::time_point until;
    std::string reason;
  };
  Clock clock_;
  mutable std::mutex pause_mutex_;
  std::optional<Pause> pause_;
  mutable std::mutex message_mutex_;
  std::optional<std::string> message_;
};

// The marker that a failure text carries an update-required refusal.
inline constexpr std::string_view kUpdateRequiredMarker = "__VANTREL_UPDATE_REQUIRED__";

// The counters the guard and schedule_cloud_sync read (the backend's pushes owed, in the daemon).
struct PushCounters {
  std::uint64_t edit_sequence = 0;      // moves on at every write that marks a row and every round asked for
  std::uint64_t dirtied_at = 0;         // the sequence of the last write that marked a row
  std::uint64_t sync_requested_at = 0;  // the sequence the last round asked for covers
};
// How the guard and schedule_cloud_sync reach the counters: `read` them, or note that a round is
// asked for (`ask`: the edit sequence moves on and the request covers it).
struct SyncSequence {
  std::function<PushCounters()> read;
  std::function<void()> ask;
};

// Asks for a round unless sync is paused: notes the request in the counters, then hands the
// coalescer a request with trigger "rpc" and drops the ticket.
void schedule_cloud_sync(const SyncSequence& seq, const CloudSyncStall& stall, RoundCoalescer& rounds);

// The push-after-write guard: remembers sync_seq when taken; when it ends, asks for a round when a
// dirtying write happened since and no round was asked for after it.
class PushLocalEdits {
 public:
  PushLocalEdits(SyncSequence seq, std::function<void()> schedule);
  ~PushLocalEdits();
  PushLocalEdits(const PushLocalEdits&) = delete;
  PushLocalEdits& operator=(const PushLocalEdits&) = delete;

  std::uint64_t start() const { return start_; }

 private:
  SyncSequence seq_;
  std::function<void()> schedule_;
  std::uint64_t start_;
};

// The token store when it holds a non-empty token, for a cloud-backed request; otherwise
// FAILED_PRECONDITION "Vantrel sync JWT not set; sign in to <action>".
std::expected<std::shared_ptr<vantrel_sync::auth::SyncJwtStore>, grpc::Status> require_sync_jwt(
    const std::shared_ptr<vantrel_sync::auth::SyncJwtStore>& tokens, std::string_view action);

// Whether a doorbell ring calls for a round: every ring does but the echo of this device's own push
// (its origin equal, byte for byte, to the device id the checkpoint at `checkpoint`, or the default
// one, knows). A checkpoint that cannot be read or an unknown id calls for a round.
bool ring_calls_for_a_round(const vantrel_daemon_protobuf::SyncAccountUpdated& ring,
                            const std::optional<std::filesystem::path>& checkpoint,
                            const vantrel_sync::state::IdentitySources& sources);

}  // namespace vantrel_daemon_server
