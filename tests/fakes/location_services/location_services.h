// GeoClue and BlueZ for tests, each a python3-dbusmock template on a private system bus that the
// test starts (a dbus-daemon of its own). GeoClue is our own template; BlueZ is dbusmock's bluez5
// with the two managers the peripheral needs (GattManager1, LEAdvertisingManager1) added here.
// Nothing here touches the machine's system bus.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dbus/dbus.h"
#include "shared/runtime/error.h"

namespace vantrel_test::fake_location_services {

// Why the mocks cannot run here, for a test's skip; empty when they can.
std::string missing_parts();

class MockServices {
 public:
  // Starts the bus, GeoClue and BlueZ (with adapter hci0, powered) and waits for their names.
  static vantrel_runtime::Result<std::unique_ptr<MockServices>> start();
  ~MockServices();
  MockServices(const MockServices&) = delete;
  MockServices& operator=(const MockServices&) = delete;

  const std::string& bus_address() const { return address_; }
  const std::string& dir() const { return dir_; }

  // GeoClue.
  void set_location(double latitude, double longitude, double accuracy, double age_seconds = 0);
  void set_refuse(bool refuse);
  void set_hang(double seconds);
  // Client starts so far and the accuracy level the client asks for.
  std::pair<std::uint32_t, std::uint32_t> geoclue_counts();
  void stop_geoclue();

  // BlueZ.
  void set_powered(bool powered);
  // How often RegisterApplication and RegisterAdvertisement were called.
  std::pair<std::uint32_t, std::uint32_t> bluez_registrations();
  // The unique bus name of the process `pid` that exports an object at `exported_path` (any of its
  // names when empty), once there is one (empty when not within 10 s).
  std::string bus_name_of(pid_t pid, const std::string& exported_path = "");

  std::shared_ptr<vantrel_platform::dbus::Connection> control() const { return control_; }

 private:
  MockServices() = default;
  void call_or_abort(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& method, const std::string& type, const std::string& text,
                     const std::string& reply = "()");

  std::string dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t geoclue_pid_ = -1;
  pid_t bluez_pid_ = -1;
  std::shared_ptr<vantrel_platform::dbus::Connection> control_;
};

}  // namespace vantrel_test::fake_location_services
