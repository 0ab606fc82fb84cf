// The Wi-Fi networks this machine remembers (the network manager's saved connections), each with
// the access points it was seen on and when it was last used, so that the user can pick one for a
// network condition besides the networks the daemon captured itself. The daemon hashes the
// addresses and merges the list with its own; that is not done here.
//
// Pure functions over the network manager's output, which stands here where other systems read a
// known-networks property list; the read is the Wi-Fi reader's (platform/wifi), and the daemon keeps
// the list for 30 s behind its own lock, held across the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_platform::wifi::remembered_networks {

struct RememberedNetwork {
  std::string name;                 // trimmed, never empty
  std::vector<std::string> bssids;  // trimmed addresses as the source writes them, never empty
  std::int64_t last_used_unix = 0;  // 0: unknown
  bool operator==(const RememberedNetwork&) const = default;
};

// The fields of one saved connection, before they become a RememberedNetwork.
struct SavedConnection {
  std::string id;
  std::string ssid;  // the network name from the Wi-Fi settings (bytes as stored)
  std::vector<std::string> seen_bssids;
  std::int64_t timestamp = 0;
};

// The network of one saved connection: the name is the id when it is not blank, else the SSID;
// BSSIDs are trimmed and blanks and "--" dropped. Nothing without a name or without a BSSID.
std::optional<RememberedNetwork> remembered_from(const SavedConnection& connection);

// Sorts by last use, newest first; equal times by lower-cased name in byte order. Stable.
void sort_remembered(std::vector<RememberedNetwork>& networks);

// The Wi-Fi connection names of `nmcli -t -f NAME,TYPE connection show`, in line order (the name
// untrimmed, as nmcli must be given it back).
std::vector<std::string> parse_wifi_connection_names(std::string_view text);

// The sorted networks of `nmcli -t -f connection.id,connection.timestamp,802-11-wireless.ssid,
// 802-11-wireless.seen-bssids connection show <connections...>`.
std::vector<RememberedNetwork> parse_remembered_networks(std::string_view text);

}  // namespace vantrel_platform::wifi::remembered_networks
