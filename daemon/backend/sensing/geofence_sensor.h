// Is this machine inside a place condition's fence, outside it, or can that not be told? The fix
// ladder answers: its first rung is the location agent (asked through its socket, its answer kept,
// asked again while the machine is not placed, a better answer chased when a fence could not be
// decided), its second the fixes other devices of the user lend. On top of it one geofence leaf
// stream per leaf yields True (inside), False (outside) or Unknown; every doubtful case is Unknown,
// never outside, so a place condition fails closed.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/geofence.h"
#include "daemon/backend/sensing/borrowed_fix.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/learned_places.h"
#include "daemon/backend/sensing/location_agent_client.h"
#include "daemon/backend/sensing/sensing_inputs.h"
#include "platform/wifi/wifi_scan.h"
#include "shared/daemon_shared/location.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/watch.h"

namespace vantrel_daemon_backend::geofence_sensor {

using enforcement_plan::UnreadableCause;
using vantrel_daemon_shared::location_agent::AttachmentClaim;
using vantrel_runtime::SteadyTime;

inline constexpr std::chrono::seconds kSlotTtl{300};
inline constexpr std::chrono::seconds kPrecisionDemandWindow{120};
inline constexpr std::chrono::seconds kFixWantedWindow{300};
inline constexpr std::chrono::seconds kAskCoalescing{2};
inline constexpr std::chrono::seconds kKeepAskingEvery{5};
inline constexpr std::chrono::seconds kPolledWindow{120};
inline constexpr std::chrono::seconds kChaseBound{30};
inline constexpr std::chrono::seconds kLeafPoll{60};

struct Fix {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> accuracy;  // metres; absent unless a finite number of at least zero
  bool operator==(const Fix&) const = default;
};
struct Sensed {
  Fix fix;
  bool operator==(const Sensed&) const = default;
};
struct NoFix {
  bool operator==(const NoFix&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
using FixReading = std::variant<Sensed, NoFix, Unreadable>;
std::string_view reading_label(const FixReading& r);
std::string cause_label(const std::optional<UnreadableCause>& cause);

using learned_places::FixOrigin;
std::string_view origin_label(FixOrigin origin);
struct FixProvenance {
  FixOrigin origin = FixOrigin::OperatingSystem;
  std::optional<FixOrigin> remembered_as;
};

// Counts changes of location evidence; every geofence leaf stream waits on it besides its poll.
class FixChangeSignal {
 public:
  FixChangeSignal() : generation_(0) {}
  void bump();
  std::uint64_t generation() const { return generation_.borrow(); }
  vantrel_runtime::WatchReceiver<std::uint64_t> subscribe() const { return generation_.subscribe(); }

 private:
  vantrel_runtime::Watch<std::uint64_t> generation_;
  std::mutex mutex_;
};

// Where lent fixes arrive: the one held fix and the signal that wakes the leaves when it changes.
struct BorrowInbox {
  std::shared_ptr<borrowed_fix::BorrowedFixCache> cache;
  std::shared_ptr<FixChangeSignal> changes;
};

// A value that reads as empty 300 whole seconds after it was recorded.
template <class T>
class ExpiringSlot {
 public:
  explicit ExpiringSlot(vantrel_runtime::Clock& clock) : clock_(clock) {}
  void record(T value) {
    std::lock_guard lock(mutex_);
    slot_ = std::make_pair(std::move(value), clock_.now_steady());
  }
  std::optional<T> current() const {
    std::lock_guard lock(mutex_);
    if (!slot_) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(clock_.now_steady() - slot_->second) >= kSlotTtl)
      return std::nullopt;
    return slot_->first;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    slot_.reset();
  }

 private:
  vantrel_runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<std::pair<T, SteadyTime>> slot_;
};

// One instant with its window: the precision demand (120 s) and the want-a-fix flag (300 s).
class InstantFlag {
 public:
  explicit InstantFlag(std::chrono::seconds window) : window_(window) {}
  void record(SteadyTime now);
  void clear();
  bool wanted_at(SteadyTime now) const;

 private:
  std::chrono::seconds window_;
  mutable std::mutex mutex_;
  std::optional<SteadyTime> at_;
};
InstantFlag& shared_precision_demand();
InstantFlag& shared_fix_wanted();

// The interface every rung of location sensing implements.
class FixSource {
 public:
  virtual ~FixSource() = default;
  virtual asio::awaitable<FixReading> current_fix() = 0;
  virtual asio::awaitable<FixReading> precise_fix() = 0;
  virtual asio::awaitable<FixReading> borrowed_reading() { co_return NoFix{}; }
  virtual asio::awaitable<void> learn_place(FixReading) { co_return; }
  virtual void note_ambiguous_fix() = 0;
  virtual std::optional<FixProvenance> fix_provenance() const = 0;
  virtual std::optional<UnreadableCause> fix_unreadable() const = 0;
  virtual bool provider_absent() const { return false; }
  virtual AttachmentClaim attachment_claim() const = 0;
  virtual bool can_borrow() const { return false; }
  virtual std::optional<std::string> borrowed_from() const { return std::nullopt; }
  // The reading of the borrowed fix that is current, as it was adopted: who lent it, what proved the
  // devices together and how far its accuracy was widened.
  virtual std::optional<borrowed_fix::BorrowedReading> adopted_borrow() const { return std::nullopt; }
  virtual std::optional<vantrel_runtime::WatchReceiver<std::uint64_t>> changes() { return std::nullopt; }
};

enum class AskedAgent { Placed, NotPlaced, Unreachable };
std::string_view asked_name(AskedAgent a);

using AskFunction = std::function<asio::awaitable<location_agent_client::GetFixAnswer>(bool precise)>;

inline constexpr std::chrono::seconds kScanReuse{45};
inline constexpr std::chrono::seconds kOwnFixLearning{600};

// A scan of the audible access points, with when it ended.
using RadiosFunction = std::function<asio::awaitable<vantrel_platform::wifi::wifi_scan::WifiScanRead>()>;

// What the agent rung runs on: the clock, a task set for its background asks, the ask itself, and
// for the place rung the learned-place memory and the Wi-Fi scan (either may be absent). The
// memory's reads and durable writes run on `blocking` (a blocking pool); without one, in place.
struct AgentRungDeps {
  vantrel_runtime::Clock* clock = nullptr;
  asio::any_io_executor executor;
  AskFunction ask;
  std::shared_ptr<learned_places::PlaceMemory> places;
  RadiosFunction radios;
  asio::any_io_executor blocking;
};

// The first rung: the location agent's answer, kept and refreshed.
class AgentFixSource final : public FixSource, public std::enable_shared_from_this<AgentFixSource> {
 public:
  explicit AgentFixSource(AgentRungDeps deps);
  ~AgentFixSource() override;

  asio::awaitable<FixReading> current_fix() override;
  asio::awaitable<FixReading> precise_fix() override;
  asio::awaitable<void> learn_place(FixReading reading) override;
  void note_ambiguous_fix() override;
  std::optional<FixProvenance> fix_provenance() const override { return provenance_.current(); }
  std::optional<UnreadableCause> fix_unreadable() const override;
  AttachmentClaim attachment_claim() const override;

  // The change signal the memory bumps when an answer's usability changes (set once).
  void set_change_signal(std::shared_ptr<FixChangeSignal> signal);
  // For tests and benches: how many GetFix calls were made.
  std::uint64_t asks_made() const { return asks_made_.load(); }
  // Takes in one answer (the memory's apply).
  AskedAgent apply(const location_agent_client::GetFixAnswer& answer);
  FixReading memory_reading() const;

 private:
  asio::awaitable<AskedAgent> ask(bool precise);
  // Runs `job` (a read or write of the place memory's file) on the blocking pool, when there is one.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> on_places_pool(F job);
  asio::awaitable<void> keep_asking_while_unplaced();
  asio::awaitable<void> chase_the_better_reading();
  bool fresh(const std::optional<SteadyTime>& at) const;
  // The place rung: an own fix is filed as the current place; without one, a place recognised by
  // the audible access points answers.
  asio::awaitable<FixReading> compose(FixReading reading, bool may_scan);
  asio::awaitable<std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>>> audible_radios(
      bool may_scan);
  void forget_unreachable();
  void bump_if_set();

  AgentRungDeps deps_;
  vantrel_runtime::TaskSet tasks_;
  // Memory.
  mutable std::mutex memory_mutex_;
  std::optional<vantrel_daemon_shared::location_agent::FixAnswer> last_answer_;
  vantrel_daemon_shared::location_agent::AlarmLog alarms_;
  std::mutex signal_mutex_;
  std::shared_ptr<FixChangeSignal> signal_;
  // When a leaf last asked, and last found the fix ambiguous.
  mutable std::mutex instants_mutex_;
  std::optional<SteadyTime> polled_at_;
  std::optional<SteadyTime> ambiguous_at_;
  // Asker.
  vantrel_runtime::AsyncMutex ask_mutex_;
  struct LastAsk {
    SteadyTime at;
    bool precise;
    AskedAgent answer;
  };
  std::optional<LastAsk> last_ask_;
  std::atomic<bool> keep_asking_{false};
  std::atomic<bool> chasing_{false};
  std::atomic<std::uint64_t> asks_made_{0};
  ExpiringSlot<FixProvenance> provenance_;
  // The radio cache: the last scan (failed or not) and when the memory last learned an own fix.
  vantrel_runtime::AsyncMutex radio_mutex_;
  std::optional<std::pair<vantrel_platform::wifi::wifi_scan::WifiScanRead, SteadyTime>> last_scan_;
  std::optional<SteadyTime> learned_at_;
};

// What this machine observes now, for the co-presence checks of a lent fix.
using ObserveFunction = std::function<asio::awaitable<borrowed_fix::LocalObservations>()>;
inline constexpr std::chrono::seconds kObserveTtl{45};

// The ladder: the agent rung, then the borrow rung (fixes lent by the user's other devices, adopted
// only when the lending device is shown to be near).
class LadderFixSource final : public FixSource {
 public:
  LadderFixSource(std::shared_ptr<FixSource> agent, BorrowInbox inbox, ObserveFunction observe,
                  vantrel_runtime::Clock& clock, vantrel_runtime::SteadyDuration observe_ttl = kObserveTtl);
  asio::awaitable<FixReading> current_fix() override;
  asio::awaitable<FixReading> precise_fix() override;
  asio::awaitable<FixReading> borrowed_reading() override;
  void note_ambiguous_fix() override { agent_->note_ambiguous_fix(); }
  std::optional<FixProvenance> fix_provenance() const override;
  std::optional<UnreadableCause> fix_unreadable() const override;
  bool provider_absent() const override;
  AttachmentClaim attachment_claim() const override { return agent_->attachment_claim(); }
  bool can_borrow() const override { return true; }
  std::optional<std::string> borrowed_from() const override;
  std::optional<borrowed_fix::BorrowedReading> adopted_borrow() const override {
    return borrowed_from_.current();
  }
  std::optional<vantrel_runtime::WatchReceiver<std::uint64_t>> changes() override {
    return inbox_.changes->subscribe();
  }
  // For tests: how many times the local surroundings were observed.
  std::uint64_t observations_made() const { return observations_made_.load(); }

 private:
  asio::awaitable<FixReading> borrow_now();

  std::shared_ptr<FixSource> agent_;
  BorrowInbox inbox_;
  ObserveFunction observe_;
  vantrel_runtime::Clock& clock_;
  vantrel_runtime::SteadyDuration observe_ttl_;
  vantrel_runtime::AsyncMutex observations_mutex_;
  struct Observed {
    SteadyTime at;
    std::uint64_t generation = 0;
    borrowed_fix::LocalObservations local;
  };
  std::optional<Observed> observed_;
  std::atomic<std::uint64_t> observations_made_{0};
  // Present when the absence of a cause was recorded.
  ExpiringSlot<std::optional<UnreadableCause>> unreadable_cause_;
  // The adopted reading, which names the lending device.
  ExpiringSlot<borrowed_fix::BorrowedReading> borrowed_from_;
};

// The local observation: the visible radios salted and hashed (absent when they cannot be), and the
// BLE proof of the shared proximity record.
asio::awaitable<borrowed_fix::LocalObservations> observe_locally(
    std::optional<std::vector<vantrel_platform::wifi::bssid::Bssid>> radios, vantrel_runtime::Clock& clock);

// One geofence leaf's stream over a source: a pass reads the fix, asks for precision or a borrowed
// fix when the fence cannot be decided, and yields when the state changes.
std::unique_ptr<LeafStream> geofence_stream(vantrel_core::geofence::GeofenceLeaf leaf,
                                            std::shared_ptr<FixSource> source, vantrel_runtime::Clock& clock,
                                            vantrel_runtime::SteadyDuration poll);

// What the daemon's sensing runs on (installed by the daemon server at start).
struct LocationAccess {
  vantrel_runtime::Clock* clock = nullptr;
  asio::any_io_executor executor;
  asio::any_io_executor blocking;
  vantrel_runtime::SteadyDuration poll = kLeafPoll;
};
void install_location_access(LocationAccess access);
// Drops the installed access and the sensing built on it. The daemon calls it in its teardown, while
// its runtime still runs: the sensing's tasks live on that runtime and must end before it does.
void withdraw_location_access();

struct GeofenceSensing {
  std::shared_ptr<FixSource> fix;
  vantrel_runtime::SteadyDuration poll = kLeafPoll;
  vantrel_runtime::Clock* clock = nullptr;
};
// The process's sensing; none before the daemon installed its access.
std::optional<GeofenceSensing> shared_sensing();
// Where lent fixes arrive (built with the access); none before the daemon installed its access.
std::optional<BorrowInbox> shared_borrow_inbox();

}  // namespace vantrel_daemon_backend::geofence_sensor
