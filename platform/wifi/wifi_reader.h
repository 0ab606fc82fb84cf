// The Wi-Fi surroundings of this machine, as the network conditions need them: the access point it
// is associated with, the networks its last scan saw, a fresh scan with signal strengths, and the
// networks it remembers (saved connections with the access points they were seen on).
//
// On Linux the source is NetworkManager over the system bus (network_manager_reader.h); when the
// bus or the service cannot be reached, NetworkManager's own command-line tool at its fixed path
// (nmcli_reader.h). The fake (fake_wifi_reader.h) answers what a test sets and counts the reads.
//
// Every call blocks (D-Bus round trips, a tool run) and is made from a blocking-pool thread; an
// implementation may be called from several threads at once. Nothing here logs an address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/wifi/bssid.h"
#include "platform/wifi/remembered_networks.h"
#include "platform/wifi/wifi_scan.h"
#include "shared/runtime/error.h"

namespace vantrel_platform::wifi {

// One access point as the last scan saw it.
struct SeenNetwork {
  std::string bssid;                // as the source writes it
  std::optional<std::string> name;  // the SSID, when the source gave one
  bool operator==(const SeenNetwork&) const = default;
};

// The association and the name of its network.
struct CurrentNetwork {
  vantrel_platform::wifi::bssid::RawBssidRead read = vantrel_platform::wifi::bssid::Unreadable{};
  std::optional<std::string> name;  // only with Associated, when the source gave one
};

class WifiReader {
 public:
  virtual ~WifiReader() = default;

  // The access point this machine is associated with now. No Wi-Fi device, or a device that is not
  // associated, is NotAssociated; a source that cannot be asked is Unreadable.
  virtual CurrentNetwork current_network() = 0;
  // The access points of the last scan, in the order the source lists them (no new scan).
  virtual vantrel_runtime::Result<std::vector<SeenNetwork>> cached_networks() = 0;
  // Asks for a new scan and waits (bounded) for its result.
  virtual vantrel_platform::wifi::wifi_scan::WifiScanRead scan_now() = 0;
  // The saved Wi-Fi connections that name at least one access point, sorted as the remembered
  // networks are.
  virtual vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_networks() = 0;
};

}  // namespace vantrel_platform::wifi
