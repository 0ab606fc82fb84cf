// The Wi-Fi networks the user may pick from when writing a network condition: the network this
// machine is on and the ones its last scan heard, one entry per name.
//
// Pure functions. On this system the reads behind them are the Wi-Fi reader's (platform/wifi, from
// NetworkManager) in place of the operating system's Wi-Fi framework; the daemon's ListKnownWifiNetworks
// handler merges the current association and the cached scan with merge_network and dedupe_sort, and
// keeps the list for 30 s behind its own lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_platform::wifi::wifi_networks {

inline constexpr std::string_view kUnknownNetwork = "Unknown network";

struct WifiNetwork {
  std::string bssid;  // canonical, or the upper-case form of a 17-character text that holds ":"
  std::string name;   // never empty
  bool operator==(const WifiNetwork&) const = default;
};

// The canonical address of extract_mac_address; failing that, the trimmed text in upper case when
// it is exactly 17 characters long and holds ":". The all-zero address is not filtered here.
std::optional<std::string> normalize_bssid(std::string_view text);

// A network from an address and a name, or nothing without a recognised address. A missing or
// blank name becomes "Unknown network".
std::optional<WifiNetwork> network_pair(std::optional<std::string_view> bssid,
                                        std::optional<std::string_view> name);

// Adds one network to the map from address to name; the first name given for an address stays.
void merge_network(std::map<std::string, std::string>& networks, std::optional<std::string_view> bssid,
                   std::optional<std::string_view> name);

// One network per name (compared after full lower-casing; the first one in the list wins), sorted
// by lower-cased name in byte order.
std::vector<WifiNetwork> dedupe_sort(std::vector<WifiNetwork> networks);

}  // namespace vantrel_platform::wifi::wifi_networks
