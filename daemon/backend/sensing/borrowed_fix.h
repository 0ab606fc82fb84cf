// Fixes lent by the user's other devices. A phone that knows where it is seals its fix, with what it
// observes around it (salted access-point hashes, its LAN addresses, its egress address, how loud it
// heard this machine's beacon), under the account's vault key; the envelope reaches this daemon over
// Bluetooth LE through the location agent or through the cloud's signal channel. This module opens
// envelopes, keeps the latest fix, and decides from local evidence whether the lending device is
// provably near: only then is its position adopted, with an accuracy widened by the proof's range,
// the fix's age and how far a person on foot could have walked meanwhile.
//
// No peer timestamp is ever compared with this machine's clock: only differences between the peer's
// own timestamps, and time measured here on the monotonic clock, count.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"

namespace vantrel_daemon_backend::borrowed_fix {

// The associated data every device of the product seals a lent fix under.
inline constexpr std::string_view kBorrowedFixContext = "vantrel-borrowed-fix-v1";
// A person on foot, metres per second.
inline constexpr double kWalkingPace = 1.4;
inline constexpr double kSameLanRange = 140.0;
inline constexpr double kBleShortest = 5.0;
inline constexpr double kBleLongest = 30.0;
inline constexpr double kAnchoredMovementCap = 30.0;
inline constexpr std::chrono::seconds kAnchorRefining{20};

// The plaintext of an envelope.
struct NearbyDeviceFix {
  std::uint32_t v = 1;
  std::string device_id;
  std::string device_label;
  double latitude = 0;
  double longitude = 0;
  double accuracy_meters = 0;
  std::int64_t taken_at_unix_ms = 0;
  std::int64_t observed_at_unix_ms = 0;
  std::int64_t sent_at_unix_ms = 0;
  std::vector<std::string> ap_hashes;
  std::vector<std::string> lan_addresses;
  std::optional<std::string> egress_ip;
  std::optional<std::int32_t> ble_rssi_dbm;
  bool operator==(const NearbyDeviceFix&) const = default;
};

// Strict: one object, white space after it only, unknown keys skipped, a key given twice refused.
vantrel_runtime::Result<NearbyDeviceFix> parse_fix(std::string_view json);
// The compact document a lending device writes (keys in declared order).
std::string encode_fix(const NearbyDeviceFix& fix);

enum class Proximity : std::uint8_t { BleBeacon = 0, WifiApOverlap = 1, SameLan = 2, SameEgressIp = 3 };
std::string_view proximity_name(Proximity p);

enum class EvidenceCheck : std::uint8_t { Match = 0, Differs = 1, NotRun = 2 };
std::string_view check_name(EvidenceCheck c);

struct CoPresenceEvidence {
  EvidenceCheck ble = EvidenceCheck::NotRun;
  EvidenceCheck ap_overlap = EvidenceCheck::NotRun;
  EvidenceCheck same_lan = EvidenceCheck::NotRun;
  EvidenceCheck same_egress = EvidenceCheck::NotRun;
  bool operator==(const CoPresenceEvidence&) const = default;
};

// What this machine observes now.
struct LocalObservations {
  std::optional<std::vector<std::string>> ap_hashes;  // salted hashes in hex; absent when unsalted
  std::optional<std::vector<std::string>> lan_addresses;
  std::optional<std::string> egress_ip;
  EvidenceCheck ble = EvidenceCheck::NotRun;  // Match while a BLE push younger than 150 s is held
};

enum class BorrowRefusal : std::uint8_t {
  NoNearbyDevice = 0,
  NotProvenCoPresent = 1,
  PeerFixHasNoAccuracy = 2,
  PeerClockInconsistent = 3,
  EnvelopeUnreadable = 4,
};
std::string_view refusal_name(BorrowRefusal r);

struct BorrowedPosition {
  double latitude = 0;
  double longitude = 0;
  double accuracy_meters = 0;
};

struct BorrowedReading {
  std::optional<BorrowedPosition> position;  // absent unless the widened accuracy is finite, sign clear
  std::string device_id;
  std::string device_label;
  std::optional<std::int32_t> ble_rssi_dbm;  // only when the BLE beacon is the tightest proof
  vantrel_runtime::SteadyDuration fix_age{};
  double peer_accuracy_m = 0;
  double proof_range_m = 0;
  double adopted_accuracy_m = 0;
  std::size_t radios_now = 0;
  std::size_t radios_base = 0;
  bool anchor_holds = false;
  Proximity proven_by = Proximity::BleBeacon;
};
using BorrowOutcome = std::expected<BorrowedReading, BorrowRefusal>;

// Who lent the fix the ladder last adopted.
struct BorrowProvenance {
  std::string device_id;
  std::string device_label;
};

// Unseals under the borrowed-fix context and parses; any failure, or a version other than 1, is
// EnvelopeUnreadable.
std::expected<NearbyDeviceFix, BorrowRefusal> open_envelope(vantrel_vault::ByteView vault_key,
                                                            vantrel_vault::ByteView envelope);

CoPresenceEvidence evaluate_co_presence(const NearbyDeviceFix& fix, const LocalObservations& local);
// The matched proof with the smallest range (BLE, AP overlap, same LAN; an equal egress address
// proves nothing), the earlier kind winning a tie.
std::optional<std::pair<Proximity, double>> tightest_bound(const CoPresenceEvidence& evidence,
                                                           std::optional<std::int32_t> rssi_dbm);
// The range a BLE proof at `rssi_dbm` stands for, metres.
double ble_range(std::optional<std::int32_t> rssi_dbm);
// 0: more than half of `first` is in `second` (unchanged); 1: all of `second` is in `first`
// (shrunk); 2: otherwise, or either list absent or empty.
int position_evidence(const std::optional<std::vector<std::string>>& first,
                      const std::optional<std::vector<std::string>>& second);
BorrowOutcome adopt(const NearbyDeviceFix& fix, const LocalObservations& local,
                    vantrel_runtime::SteadyDuration held,
                    const std::optional<std::vector<std::string>>& anchor,
                    std::optional<vantrel_runtime::SteadyDuration> since_confirmed);

// The one held fix, shared by the BLE push sink, the relay sink and the fix ladder.
class BorrowedFixCache {
 public:
  explicit BorrowedFixCache(vantrel_runtime::Clock& clock) : clock_(clock) {}
  // Replaces the held fix (and its anchor).
  void ingest_held(NearbyDeviceFix fix, bool relayed, vantrel_runtime::SteadyDuration held_for);
  bool has_push() const;
  BorrowOutcome borrowed_fix(LocalObservations local);

 private:
  struct Ingested {
    NearbyDeviceFix fix;
    std::optional<std::vector<std::string>> anchor_radios;
    vantrel_runtime::SteadyTime received_at;
    vantrel_runtime::SteadyDuration held_for{};
    std::optional<vantrel_runtime::SteadyTime> confirmed_at;
    bool relayed = false;
  };
  vantrel_runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<Ingested> held_;
};

}  // namespace vantrel_daemon_backend::borrowed_fix
