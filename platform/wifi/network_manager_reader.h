// The Wi-Fi reader of Linux: NetworkManager over the system bus, with NetworkManager's command-line
// tool as the fall-back when the bus or the service cannot be reached.
//
// Over D-Bus: the first device of type Wi-Fi (Device.DeviceType 2); its ActiveAccessPoint and that
// access point's HwAddress and Ssid for the association; GetAllAccessPoints for the last scan;
// RequestScan, then LastScan moving on, for a new scan with Strength and Frequency; the saved
// connections of Settings.ListConnections and their GetSettings ("connection.id",
// "connection.timestamp", "802-11-wireless.ssid", "802-11-wireless.seen-bssids") for the remembered
// networks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/dbus/dbus.h"
#include "platform/wifi/nmcli_reader.h"
#include "platform/wifi/wifi_reader.h"

namespace vantrel_platform::wifi {

struct NetworkManagerOptions {
  // The bus NetworkManager is on. Only tests name another one than the system bus.
  std::string bus_address{dbus::kSystemBusAddress};
  std::chrono::milliseconds call_timeout{3000};
  // How long a scan may take before the access points are read as they are.
  std::chrono::milliseconds scan_wait{10000};
  // The fall-back tool, by absolute path; empty for none.
  std::string nmcli_path{kNmcliPath};
};

class NetworkManagerReader final : public WifiReader {
 public:
  explicit NetworkManagerReader(NetworkManagerOptions options = {});

  CurrentNetwork current_network() override;
  vantrel_runtime::Result<std::vector<SeenNetwork>> cached_networks() override;
  vantrel_platform::wifi::wifi_scan::WifiScanRead scan_now() override;
  vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_networks() override;

 private:
  // Whether a failure means the bus or the service is not there (so the tool may answer instead).
  static bool service_absent(const vantrel_runtime::Error& e);
  vantrel_runtime::Result<std::string> wifi_device(dbus::Connection& c);
  vantrel_runtime::Result<CurrentNetwork> current_over_bus();
  vantrel_runtime::Result<std::vector<SeenNetwork>> cached_over_bus();
  vantrel_runtime::Result<vantrel_platform::wifi::wifi_scan::WifiScanRead> scan_over_bus();
  vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_over_bus();
  // The tool when the bus failed for want of the service and the tool is there; else none.
  NmcliReader* fallback(const vantrel_runtime::Error& e);

  NetworkManagerOptions options_;
  dbus::BusClient bus_;
  std::unique_ptr<NmcliReader> nmcli_;
};

}  // namespace vantrel_platform::wifi
