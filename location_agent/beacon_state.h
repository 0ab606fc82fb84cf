// What the beacon lease, the Bluetooth LE peripheral and the push hub share: the lease the daemon
// granted, the advert status the peripheral last published, and the pushes phones wrote, each
// reassembled per central and held at most 5 s for the daemon's push stream. The agent never looks
// inside a payload: it only frames, holds and forwards bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "shared/daemon_shared/ble_beacon.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/watch.h"
#include "shared/vault/beacon.h"

namespace vantrel_location_agent::beacon_state {

using Instant = vantrel_runtime::SteadyTime;
using vantrel_vault::BeaconUuid;

inline constexpr std::chrono::seconds kLongestLease{240};
inline constexpr std::size_t kIdentifierLength = 16;
inline constexpr std::chrono::seconds kMaxHold{5};
inline constexpr std::size_t kHeldPushes = 8;
inline constexpr std::size_t kReassemblers = 8;

struct Lease {
  std::vector<std::uint8_t> demand;
  Instant expires_at;
  BeaconUuid identifier{};
  bool live_at(Instant now) const { return now < expires_at; }
};

struct Leased {
  BeaconUuid identifier;
  std::chrono::seconds granted;
};
struct Withdrawn {};
struct BadIdentifier {
  std::size_t length;
};
using LeaseOutcome = std::variant<Leased, Withdrawn, BadIdentifier>;

// Why nothing can be advertised. The text is what the daemon receives and what the logs show.
struct Unavailable {
  enum class Reason {
    PoweredOff,
    NoPermission,
    NoLeHardware,
    NotOnAir,
    Resetting,
    UnrecognisedState,
    StackRefused
  };
  Reason reason;
  std::string text;
  bool operator==(const Unavailable&) const = default;

  static Unavailable powered_off();
  static Unavailable no_permission();
  static Unavailable no_le_hardware();
  static Unavailable resetting();
  static Unavailable not_on_air(const std::string& why);
  static Unavailable unrecognised_state(std::uint32_t raw);
  static Unavailable stack_refused(const std::string& why);
};

struct AirOff {
  bool operator==(const AirOff&) const = default;
};
struct AirOn {
  BeaconUuid identifier{};
  bool operator==(const AirOn&) const = default;
};
using Air = std::variant<AirOff, AirOn, Unavailable>;

struct HeldPush {
  std::vector<std::uint8_t> payload;
  Instant completed_at;
};

// Reassemblers per central and completed pushes. Not thread-safe: the channel locks it.
class PushInbox {
 public:
  vantrel_daemon_shared::ble_beacon::WriteResult write(const std::string& central, std::size_t offset,
                                                       std::span<const std::uint8_t> bytes, Instant now);
  void deliver(std::vector<std::uint8_t> payload, Instant now);
  bool write_in_progress() const;
  std::vector<HeldPush>& held() { return held_; }
  std::size_t reassembler_count() const { return reassemblers_.size(); }
  bool has_reassembler(const std::string& central) const { return reassemblers_.contains(central); }

 private:
  std::vector<HeldPush> held_;
  std::map<std::string, vantrel_daemon_shared::ble_beacon::PushReassembler> reassemblers_;
};

// The one channel of the process. Thread-safe; every lock is held only to copy or change a value.
class BeaconChannel {
 public:
  BeaconChannel() : push_wake_(0) {}

  // The lease slot: what SetBeacon changes.
  LeaseOutcome take_lease(std::span<const std::uint8_t> identifier, std::span<const std::uint8_t> demand,
                          std::uint32_t valid_for_seconds, Instant now);
  std::optional<Lease> live_lease(Instant now) const;

  Air status() const;
  // Stores and logs a changed status; false when it equals the stored one.
  bool publish_status(const Air& air);

  // The live lease's demand from `offset` on; empty without a lease or past its end.
  std::vector<std::uint8_t> precision_demand_from(std::size_t offset, Instant now) const;

  // One write of a central; a completed push wakes every push stream.
  vantrel_daemon_shared::ble_beacon::WriteResult write(const std::string& central, std::size_t offset,
                                                       std::span<const std::uint8_t> bytes, Instant now);
  bool write_in_progress() const;
  // Every held push out of the inbox; those held at most 5 s, in arrival order.
  std::vector<HeldPush> take_fresh(Instant now);
  // Drops pushes held more than 5 s; how many.
  std::size_t expire_held(Instant now);

  // Bumped on every completed push.
  vantrel_runtime::WatchReceiver<std::uint64_t> push_wake() const { return push_wake_.subscribe(); }

 private:
  vantrel_runtime::Watch<std::uint64_t> push_wake_;
  mutable std::mutex status_mutex_;
  Air status_ = AirOff{};
  mutable std::mutex inbox_mutex_;
  PushInbox inbox_;
  std::uint64_t pushes_ = 0;
  mutable std::mutex lease_mutex_;
  std::optional<Lease> lease_;
};

std::string air_name(const Air& air);

}  // namespace vantrel_location_agent::beacon_state
