// The place memory: where this machine is, told from the Wi-Fi radios it hears. Every trusted fix
// files a sighting (the radios heard, the fix, where it came from); a later scan that matches a filed
// place is answered with that place's fix. Radios heard at places far apart count for less, and a
// radio that keeps contradicting trusted fixes is convicted as mobile and stops counting.
//
// The map lives in one file per account scope, sealed with the vault key; radios are known only as
// salted hashes. Every operation reads the file afresh; learn and recall hold one process-wide lock
// from the read to the write, so two overlapping calls never lose each other's change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wifi/bssid.h"
#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"

namespace vantrel_daemon_backend::learned_places {

inline constexpr std::size_t kMaxPlaces = 64;
inline constexpr std::uint64_t kBlockWindowSeconds = 172'800;  // 48 hours
inline constexpr std::uint64_t kPeriodSeconds = 2'592'000;     // 30 days
inline constexpr std::uint64_t kRematchSeconds = 3'600;
inline constexpr double kSpreadMarginMetres = 200.0;

using RadioHash = std::array<std::uint8_t, 32>;
using Fingerprint = std::vector<RadioHash>;  // sorted ascending, no duplicates

enum class FixOrigin { FreeLookup, PaidLookup, Borrowed, OperatingSystem, Remembered };
std::string_view origin_text(FixOrigin origin);

struct StoredPlace {
  std::vector<std::string> radios;  // radio texts: base64 of the 32-byte hashes
  double latitude = 0;
  double longitude = 0;
  std::optional<double> accuracy_meters;
  std::uint64_t last_matched_unix = 0;
  std::optional<FixOrigin> learned_as;
  bool operator==(const StoredPlace&) const = default;
};

struct RadioBlock {
  std::uint32_t blocks = 0;
  std::uint64_t first_blocked_unix = 0;
  std::uint64_t last_blocked_unix = 0;
  bool mobile = false;
  bool operator==(const RadioBlock&) const = default;
};

struct PlaceMap {
  std::vector<StoredPlace> places;
  std::map<RadioHash, RadioBlock> blocked;
  bool operator==(const PlaceMap&) const = default;
};

std::string radio_text(const RadioHash& h);
Fingerprint decode_radios(const std::vector<std::string>& texts);
Fingerprint fingerprint_of(std::vector<RadioHash> hashes);

// The sealed document: parse (strict: a key given twice is refused) and encode.
vantrel_runtime::Result<PlaceMap> parse_map(std::string_view json);
std::string encode_map(const PlaceMap& map);

struct Stationarity {
  std::vector<std::pair<RadioHash, std::uint32_t>> spread;
  std::vector<RadioHash> discounted;
  double weight_of(const RadioHash& h) const;
  bool is_discounted(const RadioHash& h) const;
};
Stationarity stationarity(const PlaceMap& map, std::uint64_t now);
// Every place's decoded radios, in map order, and the stationarity computed over them.
std::vector<Fingerprint> decode_all(const PlaceMap& map);
Stationarity stationarity_of(const PlaceMap& map, const std::vector<Fingerprint>& decoded, std::uint64_t now);

struct Coverage {
  double place = 0;
  double scan = 0;
};
std::optional<Coverage> ratios_against(const Fingerprint& scan, const Fingerprint& place,
                                       const Stationarity& st);

struct RecalledPlace {
  std::optional<double> accuracy_meters;
  double latitude = 0;
  double longitude = 0;
  std::optional<FixOrigin> learned_as;
  std::size_t radio_count = 0;
};

struct LearnedFix {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> accuracy_meters;
};

// The map operations themselves, on a map in memory at `now` (Unix seconds).
std::optional<std::size_t> known_place(const PlaceMap& map, const Fingerprint& scan, std::uint64_t now);
// The place recalled, with its match time refreshed when an hour has passed.
std::optional<std::size_t> recall_in(PlaceMap& map, const Fingerprint& scan, std::uint64_t now);
void learn_in(PlaceMap& map, const Fingerprint& scan, const LearnedFix& fix, FixOrigin origin,
              std::uint64_t now);
RecalledPlace recalled(const StoredPlace& p);

// Where the map is kept. The production store reads and writes the sealed file; tests give their own.
struct MapFile {
  enum class Kind { NoMemory, Loaded, Unreadable };
  Kind kind = Kind::NoMemory;
  PlaceMap map;
};
class MapStore {
 public:
  virtual ~MapStore() = default;
  // NoMemory: no key (no map exists for this daemon). Loaded: the map (empty when there is no file,
  // it does not open or does not parse). Unreadable: the file could not be read (an I/O error): the
  // map must not be written over.
  virtual MapFile load() = 0;
  virtual vantrel_runtime::Result<void> write(const PlaceMap& map) = 0;
};

// The sealed file of the current account scope.
class SealedFileStore final : public MapStore {
 public:
  MapFile load() override;
  vantrel_runtime::Result<void> write(const PlaceMap& map) override;
};

class PlaceMemory {
 public:
  explicit PlaceMemory(std::shared_ptr<MapStore> store, std::function<std::uint64_t()> now_unix)
      : store_(std::move(store)), now_(std::move(now_unix)) {}
  // The radios' salted hashes under the vault key; none without a key.
  std::optional<Fingerprint> fingerprint(
      const std::vector<vantrel_platform::wifi::bssid::Bssid>& radios) const;
  std::optional<RecalledPlace> recall(const Fingerprint& scan);
  std::optional<RecalledPlace> known_here(const Fingerprint& scan);
  void learn(const Fingerprint& scan, const LearnedFix& fix, FixOrigin origin);

 private:
  std::shared_ptr<MapStore> store_;
  std::function<std::uint64_t()> now_;
  std::mutex mutex_;  // held from the load to the write of learn and recall
};

}  // namespace vantrel_daemon_backend::learned_places
