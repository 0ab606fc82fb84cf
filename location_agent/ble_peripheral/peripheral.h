// The Bluetooth LE peripheral: one GATT service and one characteristic named by the leased
// identifier, advertised while the daemon's lease lives. Its own thread ticks every 5 s and follows
// the lease: it starts, switches or stops the advert and publishes what is on the air. Reads of the
// characteristic return the daemon's demand payload; writes deliver the pushes of nearby phones.
//
// The radio is reached through a PeripheralBackend (BlueZ over D-Bus on Linux; a fake in tests).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "location_agent/beacon_lease.h"
#include "location_agent/beacon_state.h"

namespace vantrel_location_agent::ble_peripheral {

using beacon_state::Air;
using beacon_state::BeaconChannel;
using beacon_state::Instant;
using beacon_state::Unavailable;

inline constexpr std::chrono::seconds kRetryFailingAdvert{30};
inline constexpr std::string_view kAdvertiserName = "bluez";

struct PoweredOn {};
using Radio = std::variant<PoweredOn, Unavailable>;

// The platform's radio. Called from the peripheral's thread only; the backend calls the channel
// from its own thread for reads and writes of the characteristic.
class PeripheralBackend {
 public:
  virtual ~PeripheralBackend() = default;
  // The radio's state now.
  virtual Radio radio() = 0;
  // Takes the advert and the service off the air.
  virtual void stop_advertising() = 0;
  // Builds the service and characteristic for `identifier` and advertises it; why not, if it failed.
  virtual std::optional<Unavailable> start_advertising(const vantrel_vault::BeaconUuid& identifier) = 0;
  // A failure the stack reported on its own since the advert started (the advert was released).
  virtual std::optional<Unavailable> take_reported_failure() { return std::nullopt; }
};

// One peripheral's tick logic over its backend.
class Peripheral {
 public:
  Peripheral(std::shared_ptr<BeaconChannel> channel, std::unique_ptr<PeripheralBackend> backend)
      : channel_(std::move(channel)), backend_(std::move(backend)) {}
  void tick(Instant now);
  Air air() const;

 private:
  void set_air(Air air);
  std::shared_ptr<BeaconChannel> channel_;
  std::unique_ptr<PeripheralBackend> backend_;
  mutable std::mutex air_mutex_;
  Air air_ = beacon_state::AirOff{};
  std::optional<Instant> failing_since_;
  bool deferred_ = false;
};

// Makes the backend for the channel (it registers the channel's read and write handlers).
using BackendFactory = std::function<std::variant<std::unique_ptr<PeripheralBackend>, Unavailable>(
    std::shared_ptr<BeaconChannel>)>;

// The advertiser starter of the beacon desk: spawns the thread "vantrel-ble" that builds the
// backend and ticks every 5 s for the life of the process.
beacon_lease::Starter thread_starter(BackendFactory factory);

}  // namespace vantrel_location_agent::ble_peripheral
