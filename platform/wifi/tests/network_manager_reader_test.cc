// The Wi-Fi reader against NetworkManager as python3-dbusmock plays it on a private bus: the
// association, the last scan, a fresh scan, the saved connections, and the service going away.
#include "platform/wifi/network_manager_reader.h"

#include <gtest/gtest.h>

#include "tests/fakes/network_manager/mock_network_manager.h"

namespace {

namespace wifi = vantrel_platform::wifi;
namespace bssid = vantrel_platform::wifi::bssid;
namespace wifi_scan = vantrel_platform::wifi::wifi_scan;
using vantrel_test::fake_network_manager::MockNetworkManager;

class NetworkManagerReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vantrel_test::fake_network_manager::missing_parts(); !missing.empty())
      GTEST_SKIP() << missing;
    auto started = MockNetworkManager::start();
    ASSERT_TRUE(started) << started.error().message;
    nm = std::move(*started);
  }
  wifi::NetworkManagerReader reader(std::string nmcli = "") {
    wifi::NetworkManagerOptions o;
    o.bus_address = nm->bus_address();
    o.scan_wait = std::chrono::seconds(5);
    o.nmcli_path = std::move(nmcli);
    return wifi::NetworkManagerReader(o);
  }
  std::unique_ptr<MockNetworkManager> nm;
};

TEST_F(NetworkManagerReaderTest, NoWifiDeviceIsNotAssociatedAndAnAssociationIsItsAccessPoint) {
  auto r = reader();
  EXPECT_EQ(r.current_network().read, bssid::RawBssidRead(bssid::NotAssociated{}));
  const auto dev = nm->add_wifi_device();
  EXPECT_EQ(r.current_network().read, bssid::RawBssidRead(bssid::NotAssociated{}));
  const auto home = nm->add_access_point(dev, "home", "Home", "AA:BB:CC:DD:EE:01", 2437, 70);
  const auto cafe = nm->add_access_point(dev, "cafe", "Caf\xc3\xa9", "AA:BB:CC:DD:EE:02", 5180, 40);
  nm->associate(dev, home);
  auto current = r.current_network();
  EXPECT_EQ(current.read, bssid::RawBssidRead(bssid::Associated{"AA:BB:CC:DD:EE:01"}));
  EXPECT_EQ(current.name, "Home");
  nm->associate(dev, cafe);
  current = r.current_network();
  EXPECT_EQ(current.read, bssid::RawBssidRead(bssid::Associated{"AA:BB:CC:DD:EE:02"}));
  EXPECT_EQ(current.name, "Caf\xc3\xa9");
  nm->associate(dev, "/");
  EXPECT_EQ(r.current_network().read, bssid::RawBssidRead(bssid::NotAssociated{}));
}

TEST_F(NetworkManagerReaderTest, ListsAndScansCarryStrengthAndFrequency) {
  auto r = reader();
  EXPECT_TRUE(std::holds_alternative<wifi_scan::ScanUnavailable>(r.scan_now().outcome));
  const auto dev = nm->add_wifi_device();
  EXPECT_TRUE(std::holds_alternative<wifi_scan::NoneVisible>(r.scan_now().outcome));
  nm->add_access_point(dev, "a", "Office", "AA:BB:CC:DD:EE:01", 2437, 70);
  nm->add_access_point(dev, "b", "Lab_nomap", "aa:bb:cc:dd:ee:02", 5180, 0);
  nm->add_access_point(dev, "c", "Zero", "00:00:00:00:00:00", 2412, 50);
  auto cached = r.cached_networks();
  ASSERT_TRUE(cached) << cached.error().message;
  ASSERT_EQ(cached->size(), 3u);
  EXPECT_EQ((*cached)[0], (wifi::SeenNetwork{"AA:BB:CC:DD:EE:01", "Office"}));
  auto scan = r.scan_now();
  const auto* heard = std::get_if<wifi_scan::Heard>(&scan.outcome);
  ASSERT_NE(heard, nullptr);
  ASSERT_EQ(heard->access_points.size(), 2u);  // the zero address is no access point
  EXPECT_EQ(heard->access_points[0].signal_dbm, -58);
  EXPECT_EQ(heard->access_points[0].frequency_mhz, 2437u);
  EXPECT_EQ(heard->access_points[1].signal_dbm, -100);
  EXPECT_TRUE(heard->access_points[1].opted_out);
}

// NetworkManager refusing a scan leaves its old list in place: that list is no fresh scan, and a
// place learned from it would take radios no longer heard.
TEST_F(NetworkManagerReaderTest, ARefusedScanIsUnavailableAndNotTheListLeftFromBefore) {
  auto r = reader();
  const auto dev = nm->add_wifi_device();
  nm->add_access_point(dev, "a", "Office", "AA:BB:CC:DD:EE:01", 2437, 70);
  ASSERT_TRUE(std::holds_alternative<wifi_scan::Heard>(r.scan_now().outcome));
  nm->refuse_scans(dev);
  EXPECT_TRUE(std::holds_alternative<wifi_scan::ScanUnavailable>(r.scan_now().outcome));
  // The last scan's list is still there for the cached read, which claims no freshness.
  auto cached = r.cached_networks();
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->size(), 1u);
}

TEST_F(NetworkManagerReaderTest, RememberedNetworksAreTheSavedWifiConnectionsWithSeenAccessPoints) {
  auto r = reader();
  nm->add_saved_connection("Home", "Home", {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}, 100);
  nm->add_saved_connection("", "Cafe", {"AA:BB:CC:DD:EE:03"}, 300);
  nm->add_saved_connection("Never seen", "Never", {}, 200);
  nm->add_wired_connection("Wired connection 1");
  auto networks = r.remembered_networks();
  ASSERT_TRUE(networks) << networks.error().message;
  ASSERT_EQ(networks->size(), 2u);
  EXPECT_EQ((*networks)[0].name, "Cafe");  // named by its SSID, newest first
  EXPECT_EQ((*networks)[0].last_used_unix, 300);
  EXPECT_EQ((*networks)[1].name, "Home");
  EXPECT_EQ((*networks)[1].bssids, (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"}));
}

TEST_F(NetworkManagerReaderTest, TheServiceGoneIsUnreadableAndNotAnEmptyAnswer) {
  auto r = reader();
  const auto dev = nm->add_wifi_device();
  nm->associate(dev, nm->add_access_point(dev, "home", "Home", "AA:BB:CC:DD:EE:01", 2437, 70));
  EXPECT_TRUE(std::holds_alternative<bssid::Associated>(r.current_network().read));
  nm->stop_service();
  EXPECT_EQ(r.current_network().read, bssid::RawBssidRead(bssid::Unreadable{}));
  EXPECT_FALSE(r.cached_networks());
  EXPECT_FALSE(r.remembered_networks());
  EXPECT_TRUE(std::holds_alternative<wifi_scan::ScanUnavailable>(r.scan_now().outcome));
}

TEST(NetworkManagerReaderNoBus, ABusThatIsNotThereIsUnreadable) {
  wifi::NetworkManagerOptions o;
  o.bus_address = "unix:path=/nonexistent/vantrel-test-bus";
  o.nmcli_path = "";
  wifi::NetworkManagerReader r(o);
  EXPECT_EQ(r.current_network().read, bssid::RawBssidRead(bssid::Unreadable{}));
  auto cached = r.cached_networks();
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().code, vantrel_runtime::ErrorCode::Unavailable);
}

}  // namespace
