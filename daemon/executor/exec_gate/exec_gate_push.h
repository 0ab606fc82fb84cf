// The push of the blocked-application list to the exec gate, a root service outside this system
// that refuses to start listed applications (platform/exec_gate/exec_gate.h).
//
// The daemon keeps the list it wants the gate to hold, a number for each version of that list
// (its issue), and the gate's acknowledgement: which issue it accepted on which connection. A list
// counts as delivered only while the gate has accepted that very issue on the connection open now,
// so a restarted gate (a new connection) is sent the list again by the next heartbeat. An
// acknowledgement is recorded only from a gate run by root: the kernel's record of the socket's
// owner (SO_PEERCRED) is checked on every connection, and a gate served by any other user is never
// sent the list.
//
// In the daemon the app blocker owns the push: AppBlocker::replace_bundle_ids issues every new list
// to exec_gate(), whose worker thread delivers it and sends the heartbeat every 10 s; enforcement
// only tells it the lock state (set_lock_held). With no gate on this machine (no socket file),
// nothing is sent and nothing is logged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/executor/telemetry_glue.h"
#include "platform/exec_gate/exec_gate.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace grpc {
class Channel;
}

namespace vantrel_daemon_executor::exec_gate_push {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kCallDeadline{30};
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};

// Why a delivery or heartbeat failed: a kind ("connect", "rejected", "unavailable", "internal", or
// the lower-case name of the gRPC status of a failed call) and the text logged.
struct GateError {
  std::string kind;
  std::string message;
};
using GateResult = std::expected<void, GateError>;

struct BundleRoot {
  std::string pattern;
  std::string path;
  bool operator==(const BundleRoot&) const = default;
};
using BundleRootResolver = std::function<std::vector<BundleRoot>(const std::vector<std::string>& patterns)>;
using Connector =
    std::function<vantrel_runtime::Result<vantrel_platform::exec_gate::GateSocket>(const fs::path&)>;
using LockSource = std::function<bool()>;

// One root per distinct pattern that equals an installed application's identifier exactly, with
// that application's path, in pattern order. `apps` holds (identifier, path) pairs.
std::vector<BundleRoot> bundle_roots(const std::vector<std::string>& patterns,
                                     const std::vector<std::pair<std::string, std::string>>& apps);

// The resolver of the daemon's push: the desktop's applications, each entry's file id against its
// executable.
std::vector<BundleRoot> resolve_bundle_roots(const std::vector<std::string>& patterns);

class GatePush : public std::enable_shared_from_this<GatePush> {
 public:
  struct Options {
    fs::path socket_path = fs::path(vantrel_platform::exec_gate::kSocketPath);
    BundleRootResolver resolver = resolve_bundle_roots;
    Connector connector = vantrel_platform::exec_gate::connect_gate;
    // Whose gate is trusted; root's alone in the product.
    std::function<bool(uid_t)> trusted_peer = [](uid_t uid) { return uid == 0; };
  };
  static std::shared_ptr<GatePush> create(Options options);

  ~GatePush();

  // Runs the deliveries and the heartbeat (every `period`, the first one period after the start,
  // carrying the lock state of set_lock_held) on the push's own thread "vantrel-exec-gate", for as
  // long as the push lives. Once per push; later calls do nothing.
  void start_worker(std::chrono::milliseconds period = kHeartbeatPeriod);
  // The lock state the worker's periodic heartbeat carries. Sends nothing: the caller that saw the
  // state change asks for heartbeat_now().
  void set_lock_held(bool held);

  // Without a worker: lets issue() and heartbeat_now() deliver in the background on `runtime`'s
  // blocking pool; until then issued lists wait for a heartbeat.
  void attach(vantrel_runtime::Runtime& runtime);

  // Makes `list` (sorted, each pattern once) the pending list under the next issue number and
  // starts its delivery in the background. Never blocks.
  void issue(std::vector<std::string> list);
  // Whether the pending list was accepted by the gate on the connection open now.
  bool delivered() const;
  // The number of the last issue (0 before the first).
  std::uint64_t last_issue() const { return issue_counter_.load(); }
  // The number of connections made to the gate so far.
  std::uint64_t generation() const { return generation_.load(); }

  // Every `period` (the first one period after the call): a Ping carrying the lock state, then a
  // delivery of the pending list when it is not delivered. The first failure in a row is a warning,
  // the following ones are logged at debug.
  void spawn_heartbeat(vantrel_runtime::TaskSet& tasks, vantrel_runtime::Clock& clock,
                       std::chrono::milliseconds period, LockSource lock_held);
  // One heartbeat at once, in the background, carrying `lock_held()` read when it is sent: on the
  // worker's thread when it runs, else on the attached runtime's blocking pool.
  void heartbeat_now(LockSource lock_held);

  // The steps the background work runs; blocking (they wait for the gate), one at a time each.
  // A delivery that follows an issue runs its send inside the push span "privileged.push"
  // ("ExecGate SetAppBlacklist"), child of the trace the list was issued in; the heartbeat's do not.
  GateResult deliver_traced(bool after_issue = false);
  GateResult heartbeat_carrying_the_lock_as_it_stands(bool lock_held);

 private:
  explicit GatePush(Options options) : options_(std::move(options)) {}
  GateResult send(std::uint64_t issue, std::vector<std::string> list);
  std::expected<std::shared_ptr<grpc::Channel>, GateError> channel();
  void forget_channel();
  bool socket_present() const;

  struct Ack {
    std::uint64_t issue = 0, generation = 0;
  };
  Options options_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> issue_counter_{0};
  struct Pending {
    std::uint64_t issue = 0;
    std::vector<std::string> list;
    telemetry_glue::Issued issued;  // the trace the list was issued in
    telemetry_glue::SteadyTime queued;
  };
  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  mutable std::mutex ack_mutex_;
  std::optional<Ack> ack_;
  std::mutex delivery_mutex_;
  std::mutex heartbeat_mutex_;
  std::mutex channel_mutex_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> delivery_queued_{false};
  void worker_loop(std::chrono::milliseconds period);
  std::atomic<bool> lock_held_{false};
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  bool worker_started_ = false, wake_deliver_ = false, wake_beat_ = false, stop_ = false;
  std::thread worker_;
  std::mutex runtime_mutex_;
  vantrel_runtime::Runtime* runtime_ = nullptr;
};

// The daemon's one push to the gate at its system socket, built on first use and kept for the life
// of the process.
std::shared_ptr<GatePush> exec_gate();

}  // namespace vantrel_daemon_executor::exec_gate_push
