// What the daemon tells the root helper, and how it keeps the helper fed and right.
//
// Policy pushes. The four policy pushes are statements on two streams: DNS (`ApplyDnsPolicy`,
// `ClearDnsPolicy`) and internet (`BlockInternet`, `UnblockInternet`). Each stream keeps its latest
// statement, so a helper that restarted (and lost its memory) can be told again. All policy pushes of
// both streams wait in one FIFO queue and reach the helper one at a time; a push overtaken by a newer
// statement on its stream before its turn comes is dropped ("superseded by a newer push; skipping"),
// since only the newest state of a stream needs to arrive. A push in flight is never cut short. A
// statement takes its place in the queue the moment it is made, so pushes leave in the order they were
// stated, whatever stream they belong to; one stated while a policy batch is open on the stating
// thread takes its place when the batch closes. `EnsureDnsProxy` belongs to no stream and does not
// queue.
//
// Every `_background` operation returns at once and never reports to its caller: the push runs as a
// task of the attached TaskSet and a failure is logged as "privileged helper {op}: {error}". With no
// TaskSet attached the statement is recorded, nothing is sent, and a warning says the push was skipped.
// A refusal (`ok` false, `running` false) is a failure of kind "rejected" with the helper's message,
// else "<Op> rejected" ("privileged DNS proxy not running" for EnsureDnsProxy); this holds for
// `ClearDnsPolicy` as for the others.
//
// Liveness. `Ping` carries whether a profile lock is held; the helper keeps its enforcement only while
// it hears from the daemon (its watchdog releases it after 35 s of silence without a lock). The
// heartbeat pings every 10 s, counted from the end of the previous one, and at once when a look at the
// channel (every 500 ms) finds it not ready: a helper that was killed and started again is noticed
// within a look, not at the next beat. `set_lock_held` pings at once when the state changes. All pings
// take the ping turn, so two never overlap and the last to arrive carries the state current when it
// took the turn. Every answer names the helper instance: a new one (also the first one seen) makes the
// daemon re-state the DNS proxy request (when it was ever made) and each stream's latest statement,
// through the same queue. A DNS policy whose first compounds are the locked profiles' names is
// re-stated in two pushes: those compounds alone, ahead of everything waiting in the queue (a small
// push the helper takes at once), then the whole policy (which may take it seconds to compile).
//
// Threads: every operation may be called from any thread at once. The client must outlive the tasks
// it spawned (the daemon's is process-wide).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/executor/policy_batch.h"
#include "daemon/executor/privileged_client/channel.h"
#include "daemon/executor/privileged_client/presence.h"
#include "platform/boot_clock/boot_clock.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_executor::privileged_client {

using PushFactory = std::function<asio::awaitable<HelperResult<void>>()>;

// The newest statement of one policy stream.
struct LatestStatement {
  std::string_view op;  // "ApplyDnsPolicy", "ClearDnsPolicy", "BlockInternet", "UnblockInternet"
  std::shared_ptr<const PushFactory> factory;
  std::uint64_t generation = 0;
  std::optional<policy_batch::BatchGate> gate;
  // The locked part of the statement alone, told first to a new helper instance; null: none.
  std::shared_ptr<const PushFactory> locked_first;
};

class PolicyStream {
 public:
  // The latest statement's op, or nothing before the first statement.
  std::optional<std::string_view> latest_op() const;
  std::uint64_t generation() const { return generation_.load(); }
  // Records a statement: the stream's next generation, with the gate of the policy batch open on
  // this thread (if any); the previous statement is released. Returns what was recorded.
  LatestStatement state(std::string_view op, std::shared_ptr<const PushFactory> factory,
                        std::shared_ptr<const PushFactory> locked_first = nullptr);
  // The latest statement, to repeat to a new helper instance; nothing before the first.
  std::optional<LatestStatement> replay() const;

 private:
  friend class PrivilegedClient;
  mutable std::mutex mutex_;
  std::optional<LatestStatement> latest_;
  std::atomic<std::uint64_t> generation_{0};
};

// The lock state told to the helper, and the turn every Ping takes.
class LockStatement {
 public:
  enum State : std::uint8_t { NotStated = 0, NotHeld = 1, Held = 2 };
  // Records the state; true when it changed (the first statement always does).
  bool swap(bool held) {
    const std::uint8_t next = held ? Held : NotHeld;
    return state_.exchange(next) != next;
  }
  bool held() const { return state_.load() == Held; }
  // Waits for the ping turn; it is given back when the guard goes.
  auto next_ping_turn() { return turn_.lock(); }

 private:
  std::atomic<std::uint8_t> state_{NotStated};
  vantrel_runtime::AsyncMutex turn_;
};

// The helper instance that answered last.
class HelperInstance {
 public:
  // True for a non-empty id other than the stored one (then stored); an empty id is never new.
  bool is_new(const std::string& id);
  std::optional<std::string> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

class PrivilegedClient {
 public:
  explicit PrivilegedClient(HelperChannel& channel);
  PrivilegedClient(const PrivilegedClient&) = delete;
  PrivilegedClient& operator=(const PrivilegedClient&) = delete;

  // Where the pushes and heartbeats run; null detaches (pushes are then skipped with a warning).
  void attach(vantrel_runtime::TaskSet* tasks);

  // The statements and the one-off push.
  void block_internet_background();
  void unblock_internet_background();
  void clear_dns_policy_background();
  // The first `locked_pipes` compounds hold the locked profiles' names (see the re-statement above).
  void apply_dns_policy_background(std::vector<std::string> dns_blocked_pipes,
                                   std::map<std::string, std::string> dns_remapping,
                                   std::size_t locked_pipes = 0);
  void ensure_dns_proxy_background();

  // One call each; success or the HelperError.
  asio::awaitable<HelperResult<void>> block_internet();
  asio::awaitable<HelperResult<void>> unblock_internet();
  asio::awaitable<HelperResult<void>> clear_dns_policy();
  asio::awaitable<HelperResult<void>> apply_dns_policy(std::vector<std::string> dns_blocked_pipes,
                                                       std::map<std::string, std::string> dns_remapping,
                                                       std::size_t locked_pipes = 0);
  asio::awaitable<HelperResult<void>> ensure_dns_proxy();

  // The lock state: records it and, when it changed, pings at once ("LockHeldPing"). True when it
  // changed (the caller then tells the exec gate too).
  bool set_lock_held(bool held);
  bool lock_held() const { return lock_.held(); }
  LockStatement& lock_statement() { return lock_; }

  // Starts the 10 s heartbeat ("DaemonLivenessHeartbeat") on the attached TaskSet, on `clock`, with a
  // look at the channel every `look` between beats.
  void spawn_daemon_liveness_heartbeat(vantrel_runtime::Clock& clock,
                                       std::chrono::milliseconds period = std::chrono::seconds(10),
                                       std::chrono::milliseconds look = std::chrono::milliseconds(500));
  // One heartbeat: ping with the lock state under the ping turn; a new instance re-states.
  asio::awaitable<HelperResult<void>> heartbeat();
  // The same as a task on the attached TaskSet ("StartupHeartbeat"), returning at once: the flag
  // turns true once the heartbeat has an answer or has failed (never without a TaskSet).
  std::shared_ptr<std::atomic<bool>> heartbeat_now();
  // Ping under the ping turn; the answering instance id.
  asio::awaitable<HelperResult<std::string>> ping_for_instance_id();
  // The same with the lock state read from `lock_held` once the turn is taken (the daemon server's
  // own pings); a new instance is not recorded.
  asio::awaitable<HelperResult<std::string>> ping_for_instance_id(std::function<bool()> lock_held);
  // Re-issues EnsureDnsProxy (when ever issued) and replays each stream's latest statement; to an
  // instance that replaced one this client saw before, the locked names alone go first.
  void restate_everything_to_a_new_helper_instance(bool replaced_one_seen_before);

  // The helper's wall clock as the last Ping that gave one answered it, and the boot clock when the
  // answer came; none before. Any thread.
  struct ClockReading {
    std::int64_t helper_unix_ms = 0;
    vantrel_platform::boot_clock::BootReading at;
  };
  std::optional<ClockReading> helper_clock() const;
  // Why the helper's DNS proxy does not run, as its last Ping answered (which program holds its
  // port); nothing while it runs, before it was asked for, or before any answer.
  std::optional<std::string> dns_proxy_fault() const;

  HelperChannel& channel() { return channel_; }
  const PolicyStream& dns_policy() const { return dns_; }
  const PolicyStream& internet_policy() const { return internet_; }
  const HelperInstance& helper_instance() const { return instance_; }
  bool dns_proxy_ensure_issued() const { return ensure_issued_.load(); }

  // Starts `push` as a task named `op`; a failure is logged as a warning. Without a TaskSet, warns
  // that the push is skipped.
  void spawn_privileged_op(std::string_view op, asio::awaitable<HelperResult<void>> push);

 private:
  // A push waiting in the policy queue.
  struct QueuedPush {
    PolicyStream* stream;
    std::string_view op;
    std::shared_ptr<const PushFactory> factory;
    std::uint64_t generation;
    bool replay;  // a re-statement: a superseded one ends silently
    telemetry_glue::Issued issued;
    std::chrono::steady_clock::time_point queued;
  };

  void state_policy(std::string_view op, PolicyStream& stream, PushFactory factory,
                    std::shared_ptr<const PushFactory> locked_first = nullptr);
  // Appends to the queue (or puts it first, ahead of what waits) and starts its runner when none runs.
  void enter_queue(QueuedPush push, bool ahead = false);
  // The same once `gate`'s batch has closed.
  asio::awaitable<void> enter_queue_after(policy_batch::BatchGate gate, QueuedPush push);
  // Sends the queue's pushes one at a time, in order, until it is empty.
  asio::awaitable<void> run_queue();
  // One push whose turn has come: dropped when superseded, else sent inside its span.
  asio::awaitable<void> send_queued(QueuedPush push);
  asio::awaitable<HelperResult<void>> ok_call(std::string_view op, const google::protobuf::Message& request,
                                              google::protobuf::Message& response, std::string_view fallback);
  asio::awaitable<void> heartbeat_loop(vantrel_runtime::Clock* clock, std::chrono::milliseconds period,
                                       std::chrono::milliseconds look);
  asio::awaitable<void> lock_held_ping();

  HelperChannel& channel_;
  std::atomic<vantrel_runtime::TaskSet*> tasks_{nullptr};
  // The one policy queue: its runner is the only sender, so the push it sends holds the turn.
  std::mutex queue_mutex_;
  std::deque<QueuedPush> queue_;  // guarded by queue_mutex_
  bool queue_running_ = false;    // guarded by queue_mutex_
  PolicyStream dns_;
  PolicyStream internet_;
  std::atomic<bool> ensure_issued_{false};
  LockStatement lock_;
  // The lock state the helper last acknowledged (a LockStatement::State); changed under the ping turn.
  std::atomic<std::uint8_t> told_{LockStatement::NotStated};
  HelperInstance instance_;
  HelperPresence presence_;  // what the terminal hears of the helper's arrival and loss
  vantrel_platform::boot_clock::BootClock boot_clock_;
  mutable std::mutex clock_mutex_;
  std::optional<ClockReading> helper_clock_;    // guarded by clock_mutex_
  std::optional<std::string> dns_proxy_fault_;  // guarded by clock_mutex_
};

// The daemon's client, over `helper()`.
PrivilegedClient& process_client();

// The daemon's data folder as it names it to the helper (an absolute path; empty when it has none):
// the helper keeps the locked names for the daemon that holds it.
const std::string& own_data_folder();

}  // namespace vantrel_daemon_executor::privileged_client
