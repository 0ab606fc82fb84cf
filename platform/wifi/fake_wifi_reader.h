// A scriptable Wi-Fi reader for tests: answers what the test sets and counts every read. Thread-
// safe; the test may change the answers while readers run.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/wifi/wifi_reader.h"

namespace vantrel_platform::wifi {

class FakeWifiReader final : public WifiReader {
 public:
  struct Answers {
    CurrentNetwork current{vantrel_platform::wifi::bssid::NotAssociated{}, std::nullopt};
    vantrel_runtime::Result<std::vector<SeenNetwork>> cached = std::vector<SeenNetwork>{};
    vantrel_platform::wifi::wifi_scan::WifiScanRead scan{
        vantrel_platform::wifi::wifi_scan::ScanUnavailable{}};
    vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
        remembered = std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>{};
  };

  void set(Answers a) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(a);
  }
  // Changes only the association.
  void associate(std::string bssid, std::optional<std::string> name = std::nullopt) {
    std::lock_guard lock(mutex_);
    answers_.current = {vantrel_platform::wifi::bssid::Associated{std::move(bssid)}, std::move(name)};
  }
  void set_current(vantrel_platform::wifi::bssid::RawBssidRead read) {
    std::lock_guard lock(mutex_);
    answers_.current = {std::move(read), std::nullopt};
  }

  CurrentNetwork current_network() override {
    ++current_reads;
    std::lock_guard lock(mutex_);
    return answers_.current;
  }
  vantrel_runtime::Result<std::vector<SeenNetwork>> cached_networks() override {
    ++cached_reads;
    std::lock_guard lock(mutex_);
    return answers_.cached;
  }
  vantrel_platform::wifi::wifi_scan::WifiScanRead scan_now() override {
    ++scans;
    std::lock_guard lock(mutex_);
    return answers_.scan;
  }
  vantrel_runtime::Result<std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>>
  remembered_networks() override {
    ++remembered_reads;
    std::lock_guard lock(mutex_);
    return answers_.remembered;
  }

  std::atomic<int> current_reads{0};
  std::atomic<int> cached_reads{0};
  std::atomic<int> scans{0};
  std::atomic<int> remembered_reads{0};

 private:
  std::mutex mutex_;
  Answers answers_;
};

}  // namespace vantrel_platform::wifi
