// The peripheral on Linux: BlueZ over the system bus. The agent exports one GATT application (an
// object manager, one primary service and one read/write characteristic, both named by the leased
// identifier) and one LE advertisement listing that service, and registers them with the first
// adapter's GattManager1 and LEAdvertisingManager1. Reads and writes of the characteristic arrive on
// the backend's own thread "vantrel-ble-q" and go straight to the beacon channel.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "location_agent/ble_peripheral/peripheral.h"

namespace vantrel_location_agent::ble_peripheral {

inline constexpr std::string_view kAppPath = "/com/vantrel/locationagent";
inline constexpr std::string_view kServicePath = "/com/vantrel/locationagent/service0";
inline constexpr std::string_view kCharacteristicPath = "/com/vantrel/locationagent/service0/char0";
inline constexpr std::string_view kAdvertPath = "/com/vantrel/locationagent/advert0";

struct BluezOptions {
  std::string bus_address;
  // The Bluetooth daemon's settings, read for its LE privacy: without it, advertising would send the
  // adapter's permanent address beside the rotating identifier.
  std::filesystem::path main_conf = vantrel_daemon_shared::ble_beacon::kMainConf;
};

// Connects to the bus and exports the objects; why not, when the bus cannot be reached.
std::variant<std::unique_ptr<PeripheralBackend>, Unavailable> open_bluez(
    BluezOptions options, std::shared_ptr<BeaconChannel> channel);

}  // namespace vantrel_location_agent::ble_peripheral
