// The daemon's side of lent fixes: what phones wrote over Bluetooth LE to the location agent and what
// the cloud relays. A push that opens under the vault key is a BLE proof (valid 150 s after the agent
// held it) and a borrowed fix; a relayed envelope is a borrowed fix that proves no range. Both wake
// the geofence leaves.
//
// Also here, as pure steps the daemon's long-lived tasks run: the beacon lease (renewed every 60 s,
// valid 150 s, withdrawn when no profile wants a place), the push stream's back-off and reports, and
// the relay publisher's want-a-fix steps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/backend/sensing/borrowed_fix.h"
#include "daemon/backend/sensing/geofence_sensor.h"
#include "shared/daemon_shared/ble_beacon.h"
#include "shared/runtime/clock.h"
#include "shared/vault/beacon.h"

namespace vantrel_daemon_backend::ble_proximity {

using vantrel_runtime::SteadyDuration;
using vantrel_runtime::SteadyTime;

inline constexpr std::chrono::seconds kBleProofValidity{150};
inline constexpr std::chrono::seconds kDefaultHeldFor{5};
inline constexpr std::chrono::seconds kLeaseTick{10};
inline constexpr std::chrono::seconds kLeaseRenewal{60};
inline constexpr std::uint32_t kLeaseValiditySeconds = 150;
inline constexpr std::chrono::seconds kUnsupportedPause{300};
inline constexpr std::chrono::seconds kSetBeaconBound{3};
inline constexpr std::chrono::seconds kWatchPushesBound{5};
inline constexpr std::chrono::milliseconds kPushBackoffFirst{500};
inline constexpr std::chrono::seconds kPushBackoffCap{4};
inline constexpr std::string_view kPrecisionDemandContext = "vantrel-precision-demand-v1";

// When the freshest opened push was opened and how long the agent had held it.
class BleProximity {
 public:
  // Keeps the fresher of the held record and (now, held_for).
  void record(SteadyTime now, SteadyDuration held_for);
  borrowed_fix::EvidenceCheck co_presence_at(SteadyTime instant) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<SteadyTime, SteadyDuration>> opened_;
};
BleProximity& shared_ble_proximity();

class VaultKeySource {
 public:
  virtual ~VaultKeySource() = default;
  virtual std::optional<vantrel_vault::Bytes> vault_key() = 0;
};
// The stored account key (a read error counts as none).
class StoredVaultKey final : public VaultKeySource {
 public:
  std::optional<vantrel_vault::Bytes> vault_key() override;
};

class HeldPushSink {
 public:
  virtual ~HeldPushSink() = default;
  virtual bool accept_held_push(vantrel_vault::ByteView envelope, SteadyDuration held_for) = 0;
};

class ProximitySink final : public HeldPushSink {
 public:
  ProximitySink(std::shared_ptr<VaultKeySource> keys, geofence_sensor::BorrowInbox inbox,
                BleProximity& proximity, vantrel_runtime::Clock& clock)
      : keys_(std::move(keys)), inbox_(std::move(inbox)), proximity_(proximity), clock_(clock) {}
  bool accept_held_push(vantrel_vault::ByteView envelope, SteadyDuration held_for) override;

 private:
  std::shared_ptr<VaultKeySource> keys_;
  geofence_sensor::BorrowInbox inbox_;
  BleProximity& proximity_;
  vantrel_runtime::Clock& clock_;
};

// Relayed envelopes: cached as relayed, held for zero.
class RelaySink {
 public:
  RelaySink(std::shared_ptr<VaultKeySource> keys, geofence_sensor::BorrowInbox inbox)
      : keys_(std::move(keys)), inbox_(std::move(inbox)) {}
  bool accept_relayed(vantrel_vault::ByteView envelope);

 private:
  std::shared_ptr<VaultKeySource> keys_;
  geofence_sensor::BorrowInbox inbox_;
};

// ---- The push stream ----------------------------------------------------------------------------

struct SessionEnded {
  SteadyDuration lasted{};
  std::uint64_t delivered = 0;
  std::uint64_t opened = 0;
};
struct SessionNoEndpoint {};
struct SessionUnimplemented {};
struct SessionFailed {
  std::string text;
};
using Session = std::variant<SessionEnded, SessionNoEndpoint, SessionUnimplemented, SessionFailed>;
std::string session_debug(const Session& s);

// The held-for a push reports, or 5 s when it reports none.
SteadyDuration held_for_of(std::optional<std::uint32_t> held_for_ms);

// Which report a hold's outcome gets and how long to wait before reopening.
class PushStreamRhythm {
 public:
  // Whether `outcome` is reported (the first, every end, a change of failure kind).
  bool should_report(const Session& outcome);
  // The wait before the next hold.
  SteadyDuration wait_after(const Session& outcome);

 private:
  std::optional<std::size_t> last_kind_;
  SteadyDuration current_ = kPushBackoffFirst;
};

// ---- The beacon lease ---------------------------------------------------------------------------

struct OfferKey {
  std::optional<vantrel_vault::BeaconUuid> identifier;
  bool wanted = false;
  bool operator==(const OfferKey&) const = default;
};

// The identifier of the current 15-minute slice when a profile wants a place and a key is held.
std::optional<vantrel_vault::BeaconUuid> identifier_for(bool demand,
                                                        const std::optional<vantrel_vault::Bytes>& key,
                                                        std::int64_t unix_seconds);
// The sealed precision-demand payload ({"v":1,"wanted":W,"wanted_at_unix_ms":T}); empty without a
// key or when sealing fails.
vantrel_vault::Bytes demand_payload(const std::optional<vantrel_vault::Bytes>& key, bool wanted,
                                    std::int64_t unix_ms);

enum class LeaseAction { Nothing, Lease, Withdraw };
enum class LeaseAnswer { Leased, Withdrawn, Unsupported, Failed };

class LeaseState {
 public:
  // What this tick does with the key of the offer it would build now.
  LeaseAction plan(const OfferKey& key, SteadyTime now) const;
  // Takes in the answer; returns whether a warning is due (the 1st failure and every 10th).
  bool answered(LeaseAction action, LeaseAnswer answer, const OfferKey& key, SteadyTime now);
  std::uint32_t failures() const { return failures_; }
  bool leased() const { return last_.has_value(); }

 private:
  std::optional<std::pair<SteadyTime, OfferKey>> last_;
  std::optional<SteadyTime> retry_gate_;
  std::uint32_t failures_ = 0;
};

// ---- The relay publisher ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kRelayStep{30};
inline constexpr std::chrono::seconds kReassertBase{240};
SteadyDuration reassert_interval(double j);

class PublisherState {
 public:
  explicit PublisherState(SteadyDuration reassert) : reassert_(reassert) {}
  // One 30 s step: the value to publish now, or nothing.
  std::optional<bool> step(bool wanted);
  void published(bool value, SteadyDuration next_reassert);
  std::optional<bool> last() const { return last_; }

 private:
  std::optional<bool> last_;
  SteadyDuration since_{};
  SteadyDuration reassert_;
};

}  // namespace vantrel_daemon_backend::ble_proximity
