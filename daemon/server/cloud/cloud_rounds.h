// CloudRounds: the daemon's sync rounds and everything that asks for one. It owns the round
// coalescer, the sync pause, the record of the last rounds and the retry of a failed one; writes ask
// for a round through it (`schedule_cloud_sync`, the push-after-write guard `push_local_edits`), the
// doorbell rings through it, and GetCloudSyncStatus reads it. The server holds one and hands it
// nothing but what a round needs: the backend as the engine's catalog, the sync token store and the
// cloud's call settings.
//
// A round runs the sync engine over the backend whenever a sync token is held; without one it ends
// with the engine's answer for a missing token ("vantrel sync JWT not set; ...") without any call.
// Rounds outside the coalescer (the account switch's flush and pull) go through it as well, so the
// pause sees their outcome.
//
// Thread-safe: any thread may ask for a round. Its tasks hold it only weakly: they end once its owner
// dropped it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/backend/backend.h"
#include "daemon/backend/locks/lock_clock.h"
#include "daemon/server/cloud/cloud_sync.h"
#include "profile_service.pb.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "shared/runtime/task_set.h"
#include "sync/auth.h"
#include "sync/client.h"
#include "sync/engine/round.h"
#include "sync/state/checkpoint.h"

namespace vantrel_daemon_server::cloud_rounds {

// What the rounds are built from.
struct Deps {
  // Where rounds run; none: no round runs and every request ends at once without an outcome.
  std::optional<asio::any_io_executor> executor;
  // Where the retry of a failed round and the doorbell run; none: neither does.
  vantrel_runtime::TaskSet* tasks = nullptr;
  vantrel_runtime::Clock* clock = nullptr;
  // The time the engine judges locks by; `clock` when null.
  std::shared_ptr<vantrel_daemon_backend::lock_clock::LockClock> lock_clock;
  vantrel_runtime::RandomSource* random = nullptr;
  vantrel_sync::client::CallEnv cloud;
  // The sync checkpoint (vantrel_sync_state.json); the installed resolver's path when none.
  std::optional<std::filesystem::path> checkpoint;
  std::shared_ptr<vantrel_daemon_backend::Backend> backend;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens;
  // This device's cloud id as the server resolved it (the process's own sources when empty).
  std::string device_id;
  // Tells the window that the catalog changed, with the reason ("cloud_sync").
  std::function<void(std::string reason)> catalog_changed;
};

// What the doorbell needs of the rest of the daemon: the step before each open (the device id and
// the vault bootstrap), and an early renewal of the sync token (whether it was taken).
struct DoorbellHooks {
  std::function<asio::awaitable<void>()> prepare;
  std::function<bool()> renew_now;
};

// How often a folder that refused a round's writes is tried again.
inline constexpr std::chrono::seconds kWritableProbeEvery{2};
// The probe's file name in that folder; it is removed again at once.
inline constexpr std::string_view kWritableProbeFile = ".vantrel_write_probe";

// Whether a small file can be written in `folder` now.
bool folder_takes_writes(const std::filesystem::path& folder);

class CloudRounds : public std::enable_shared_from_this<CloudRounds> {
 public:
  static std::shared_ptr<CloudRounds> create(Deps deps);

  // ---- Asking for rounds
  // Asks for a round unless sync is paused; never waits for it.
  void schedule_cloud_sync();
  // The push-after-write guard for one handler's writes: when it ends, asks for a round if a write
  // left rows dirty and no round was asked for after it.
  PushLocalEdits push_local_edits();
  // Asks for one more round and waits for it: every round asked for earlier has ended by then.
  asio::awaitable<void> settle();
  // Starts the doorbell (once): each ring of another device's change asks for a round.
  void spawn_doorbell(DoorbellHooks hooks);

  // ---- Rounds
  // One round of the engine over the backend, for the coalescer: skipped while sync is paused; its
  // outcome noted in the pause and the record, a failed one retried after a back-off.
  static asio::awaitable<FullSync> run_round(std::weak_ptr<CloudRounds> weak,
                                             std::vector<CloudRoundRequest> batch);
  // A round outside the coalescer under the caller's checkpoint lock (the flush before an account
  // switch).
  asio::awaitable<vantrel_sync::engine::FullSync> run_holding(vantrel_sync::state::CheckpointLock& lock);
  // A round outside the coalescer (the pull after an account switch); its outcome noted in the pause.
  asio::awaitable<vantrel_sync::engine::FullSync> run_now();

  // ---- The pause
  // A new account or token: whatever paused sync is over.
  void clear_pause() { stall_->clear(); }

  // GetCloudSyncStatus's answer: the last success, the rows the last pull could not read, the pause
  // and what keeps sync from saving or from knowing the catalog's account.
  vantrel_daemon_protobuf::GetCloudSyncStatusResponse status() const;

 private:
  explicit CloudRounds(Deps deps);
  vantrel_sync::engine::EngineEnv engine_env() const;
  SyncSequence sync_sequence() const;
  // After a failed round: asks for another once the back-off has passed, unless one is waiting.
  void arm_round_retry();
  static asio::awaitable<void> retry_round_after(std::weak_ptr<CloudRounds> weak,
                                                 std::chrono::nanoseconds delay,
                                                 vantrel_runtime::Clock* clock);
  // After a failed round or a failed open of the doorbell, until the sync channel is connected: the
  // back-off toward a cloud that cannot be reached. A connection is tried after 2^n s (n the attempts
  // so far, at most 60 s, with equal jitter, scaled by backoff_scale); the channel is looked at each
  // second without connecting, and once it is ready again a round is asked for at once, however far
  // out the round's own retry is. A change of the machine's network starts the back-off again from
  // its first step.
  void arm_reachability_watch();
  static asio::awaitable<void> watch_reachability(std::weak_ptr<CloudRounds> weak,
                                                  vantrel_runtime::Clock* clock);

  // After a round that could not store what it got: every kWritableProbeEvery a probe file is
  // written in the sync folder; once a write goes through after one was refused (a read-only folder
  // writable again), a round is asked for at once instead of after the back-off.
  void arm_writable_watch();
  static asio::awaitable<void> watch_writable(std::weak_ptr<CloudRounds> weak, std::filesystem::path folder,
                                              vantrel_runtime::Clock* clock);

  // The machine's word that its network changed (network_watch): a change resets the back-offs
  // toward the cloud, tries the connection and asks for a round at once.
  void spawn_network_watch();
  void network_changed();

  Deps deps_;
  // The pause (on the deps' monotonic clock) and the record of the rounds; each guards itself.
  std::shared_ptr<CloudSyncStall> stall_;
  std::shared_ptr<RoundRecord> record_ = std::make_shared<RoundRecord>();
  // At most one round runs, at most one batch waits; built once, in `create`.
  std::unique_ptr<RoundCoalescer> rounds_;
  std::atomic<bool> watching_{false};
  std::atomic<bool> watching_writable_{false};
  // How many network changes were told so far; the doorbell reads it too.
  std::shared_ptr<std::atomic<std::uint64_t>> network_changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vantrel_daemon_server::cloud_rounds
