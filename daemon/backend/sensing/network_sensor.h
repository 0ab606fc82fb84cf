// Which Wi-Fi network this machine is on, in the only form the daemon keeps: the salted hash of the
// access point's address. One sensor serves the whole process; the on-network leaves of every profile
// poll it every 15 s and share its reading, so the operating system is asked at most once per 15 s
// however many leaves there are. A single failed read is bridged by the last definite reading; two in
// a row read as unreadable. A device without the vault key reads "not applicable".
//
// The process-wide Wi-Fi access (reader, blocking pool, clock) is installed by the daemon server at
// start; until then every read is unreadable, so nothing switches blocking off.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/activation.h"
#include "platform/wifi/bssid.h"
#include "platform/wifi/wifi_reader.h"
#include "shared/daemon_shared/network_hash.h"
#include "shared/runtime/async_mutex.h"
#include "shared/runtime/clock.h"

namespace vantrel_daemon_backend {
class LeafStream;
}

namespace vantrel_daemon_backend::network_sensor {

inline constexpr std::chrono::seconds kReadingTtl{15};
inline constexpr std::chrono::seconds kPollInterval{15};
inline constexpr std::chrono::seconds kUnreadableWindow{120};
inline constexpr std::chrono::milliseconds kRawBssidTtl{500};

struct Hashed {
  vantrel_daemon_shared::network_hash::NetworkHash hash{std::array<std::uint8_t, 32>{}};
  bool operator==(const Hashed&) const = default;
};
struct NoBssid {
  bool operator==(const NoBssid&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
struct NotApplicable {
  bool operator==(const NotApplicable&) const = default;
};
using NetworkReading = std::variant<Hashed, NoBssid, Unreadable, NotApplicable>;
std::string_view reading_name(const NetworkReading& r);

class NetworkSensor {
 public:
  virtual ~NetworkSensor() = default;
  virtual asio::awaitable<NetworkReading> current_bssid_hash() = 0;
  virtual bool identity_unreadable() const = 0;
};

struct DebounceState {
  std::uint32_t consecutive_failures = 0;
  std::optional<NetworkReading> last_definite;  // only Hashed or NoBssid
};
// One failure after a definite reading returns that reading once; otherwise failures are Unreadable.
NetworkReading debounce_reading(DebounceState& state, NetworkReading reading);

// Whether the identity was last read as unreadable within 120 s.
class UnreadableFlag {
 public:
  void record(bool value, vantrel_runtime::SteadyTime now);
  bool get(vantrel_runtime::SteadyTime now) const;

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  std::optional<vantrel_runtime::SteadyTime> at_;
};

class CachedNetworkSensor final : public NetworkSensor {
 public:
  using Reader = std::function<asio::awaitable<NetworkReading>()>;
  CachedNetworkSensor(Reader reader, vantrel_runtime::Clock& clock,
                      vantrel_runtime::SteadyDuration ttl = kReadingTtl);
  asio::awaitable<NetworkReading> current_bssid_hash() override;
  bool identity_unreadable() const override;

 private:
  Reader reader_;
  vantrel_runtime::Clock& clock_;
  vantrel_runtime::SteadyDuration ttl_;
  vantrel_runtime::AsyncMutex slot_mutex_;
  std::optional<vantrel_runtime::SteadyTime> read_at_;
  NetworkReading reading_ = Unreadable{};
  DebounceState debounce_;
  UnreadableFlag unreadable_;
};

// The process's way to the Wi-Fi surroundings.
struct WifiAccess {
  std::shared_ptr<vantrel_platform::wifi::WifiReader> reader;
  asio::any_io_executor blocking;
  vantrel_runtime::Clock* clock = nullptr;
  vantrel_runtime::SteadyDuration poll_interval = kPollInterval;
  vantrel_runtime::SteadyDuration reading_ttl = kReadingTtl;
};
// Installs the access and builds the shared sensor over it (start-up wiring; tests).
void install_wifi_access(WifiAccess access);
// The installed access; nothing before start-up installed one.
std::optional<WifiAccess> wifi_access();

// The current association through the process-wide raw cache: a read younger than 0.5 s is reused,
// the lock is held across the read so other readers wait for it and reuse it. Unreadable without an
// installed access or when the read fails.
asio::awaitable<vantrel_platform::wifi::bssid::RawBssidRead> read_current_bssid();

// The production read: the vault gate, the location permission, the current address, its hash.
asio::awaitable<NetworkReading> read_current_bssid_hash();

// The process-wide sensor; a sensor that reads unreadable until the access is installed.
std::shared_ptr<NetworkSensor> shared_sensor();

// The leaf stream of one on-network condition.
std::unique_ptr<LeafStream> on_network_stream(std::string nickname,
                                              const std::vector<std::string>& bssid_hashes,
                                              std::shared_ptr<NetworkSensor> sensor,
                                              vantrel_runtime::Clock& clock,
                                              vantrel_runtime::SteadyDuration poll_interval);

}  // namespace vantrel_daemon_backend::network_sensor
