// The Wi-Fi reader through NetworkManager's command-line tool, run by its absolute path with an
// argument vector and a clean environment (no shell, no PATH, no bus address from the caller's
// environment). Its terse output is read by the shared library's parsers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/wifi/wifi_reader.h"

namespace vantrel_platform::wifi {

inline constexpr std::string_view kNmcliPath = "/usr/bin/nmcli";

class NmcliReader final : public WifiReader {
 public:
  explicit NmcliReader(std::string program = std::string(kNmcliPath),
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Whether the tool exists at its path.
  bool available() const;

  CurrentNetwork current_network() override;
  vantrel_runtime::Result<std::vector<SeenNetwork>> cached_networks() override;
  vantrel_platform::wifi::wifi_scan::WifiScanRead scan_now() override;
  vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_networks() override;

 private:
  vantrel_runtime::Result<std::string> run(const std::vector<std::string>& args);
  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vantrel_platform::wifi
