// Scan lines, device lists, neighbour listings and addresses from arbitrary bytes: never a crash, and
// what comes out holds what the parsers promise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wifi/bssid.h"
#include "platform/wifi/wifi_scan.h"

namespace wifi_scan = vantrel_platform::wifi::wifi_scan;
namespace bssid = vantrel_platform::wifi::bssid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto aps = wifi_scan::parse_nmcli_scan(text);
  for (std::size_t i = 0; i < aps.size(); ++i) {
    if (aps[i].signal_dbm && (*aps[i].signal_dbm < -100 || *aps[i].signal_dbm > -40)) std::abort();
    if (aps[i].frequency_mhz && *aps[i].frequency_mhz == 0) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (aps[j].bssid == aps[i].bssid) std::abort();  // first line of each address wins
  }
  if (wifi_scan::split_nmcli_terse(text).empty()) std::abort();
  (void)wifi_scan::parse_nmcli_wifi_presence(text);
  (void)vantrel_platform::wifi::neighbour_table::parse_ip_neigh(text);
  if (auto found = bssid::normalize_bssid(text)) {
    auto parsed = bssid::Bssid::parse(text);
    if (!parsed || parsed->canonical() != *found) std::abort();
  }
  return 0;
}
