// NetworkManager for tests: python3-dbusmock's "networkmanager" template on a private message bus
// that the test starts (a dbus-daemon of its own), driven through the mock's control interface.
// Nothing here touches the machine's system bus.
//
// The template gives Wi-Fi devices, access points and saved connections; what it lacks (the
// device's ActiveAccessPoint and LastScan, a RequestScan that finishes a scan) is added here
// through the mock's AddProperty and AddMethod.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/dbus.h"
#include "shared/runtime/error.h"

namespace vantrel_test::fake_network_manager {

// Why the mock cannot run here (no dbus-daemon, no python3-dbusmock), for a test's skip; empty
// when it can.
std::string missing_parts();

class MockNetworkManager {
 public:
  // Starts the bus and the mock and waits until NetworkManager's name is owned.
  static vantrel_runtime::Result<std::unique_ptr<MockNetworkManager>> start();
  ~MockNetworkManager();
  MockNetworkManager(const MockNetworkManager&) = delete;
  MockNetworkManager& operator=(const MockNetworkManager&) = delete;

  // The private bus, for the reader under test.
  const std::string& bus_address() const { return address_; }

  // A Wi-Fi device (not associated); its object path.
  std::string add_wifi_device(const std::string& name = "wlan0", const std::string& iface = "wlan0");
  // An access point heard by `device`; its object path.
  std::string add_access_point(const std::string& device, const std::string& name, const std::string& ssid,
                               const std::string& bssid, std::uint32_t frequency_mhz, std::uint8_t strength);
  void remove_access_point(const std::string& device, const std::string& ap);
  // From now on `device` refuses every scan request, as NetworkManager does while a scan ran a
  // moment ago or the policy forbids one.
  void refuse_scans(const std::string& device);
  // Associates `device` with `ap` ("/" for none).
  void associate(const std::string& device, const std::string& ap);
  // A saved Wi-Fi connection; its object path.
  std::string add_saved_connection(const std::string& id, const std::string& ssid,
                                   const std::vector<std::string>& seen_bssids, std::uint64_t timestamp);
  // A saved wired connection (which the remembered networks must skip).
  std::string add_wired_connection(const std::string& id);
  // Ends the mock: NetworkManager disappears from the bus (the bus stays).
  void stop_service();

  // A call on the bus (for tests that want one of their own).
  vantrel_runtime::Result<vantrel_platform::dbus::Value> call(const std::string& path,
                                                              const std::string& interface,
                                                              const std::string& method,
                                                              const vantrel_platform::dbus::Value& args,
                                                              const std::string& reply_type);

 private:
  MockNetworkManager() = default;
  void mock_call(const std::string& path, const std::string& method, const std::string& type,
                 const std::string& text, const std::string& reply_type = "()");

  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t mock_pid_ = -1;
  std::shared_ptr<vantrel_platform::dbus::Connection> control_;
};

}  // namespace vantrel_test::fake_network_manager
