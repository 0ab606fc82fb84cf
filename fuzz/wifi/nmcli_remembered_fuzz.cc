// Connection listings and field output from arbitrary bytes: never a crash; every network has a name
// and an address, and the list is in its order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wifi/remembered_networks.h"

namespace remembered = vantrel_platform::wifi::remembered_networks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& name : remembered::parse_wifi_connection_names(text))
    if (name.empty()) std::abort();
  auto networks = remembered::parse_remembered_networks(text);
  for (std::size_t i = 0; i < networks.size(); ++i) {
    if (networks[i].name.empty() || networks[i].bssids.empty()) std::abort();
    if (i > 0 && networks[i - 1].last_used_unix < networks[i].last_used_unix) std::abort();
  }
  return 0;
}
