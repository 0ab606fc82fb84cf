// The Wi-Fi texts: addresses found in tool output, terse nmcli lines, scans, the neighbour table and
// the remembered networks, on the lines the network manager and the kernel really print.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/wifi/bssid.h"
#include "platform/wifi/remembered_networks.h"
#include "platform/wifi/wifi_networks.h"
#include "platform/wifi/wifi_scan.h"

namespace {

namespace bssid = vantrel_platform::wifi::bssid;
namespace wifi_scan = vantrel_platform::wifi::wifi_scan;
namespace wifi_networks = vantrel_platform::wifi::wifi_networks;
namespace remembered = vantrel_platform::wifi::remembered_networks;
namespace neighbour_table = vantrel_platform::wifi::neighbour_table;

TEST(BssidText, AddressesAreFoundLowerCasedAndTheZeroAddressIsNoAccessPoint) {
  struct Case {
    std::string text;
    std::optional<std::string> extracted;
    std::optional<std::string> normalized;
  };
  const std::vector<Case> cases = {
      {"BSSID: A0:B1:C2:D3:E4:F5", "a0:b1:c2:d3:e4:f5", "a0:b1:c2:d3:e4:f5"},
      {"0:1:2:3:4:5", std::nullopt, std::nullopt},  // digits not doubled
      {"00:00:00:00:00:00", "00:00:00:00:00:00", std::nullopt},
      {"Caf\xc3\xa9 Fran\xc3\xa7"
       "ais aa:bb:cc:dd:ee:0f",
       "aa:bb:cc:dd:ee:0f", "aa:bb:cc:dd:ee:0f"},
      {"\xc3\xa9"
       "a:bb:cc:dd:ee:ff:11",
       "bb:cc:dd:ee:ff:11", "bb:cc:dd:ee:ff:11"},  // no match through é
      {"aa:bb:cc:dd:ee", std::nullopt, std::nullopt},
      {"aa-bb-cc-dd-ee-ff", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bssid::extract_mac_address(c.text), c.extracted) << c.text;
    EXPECT_EQ(bssid::normalize_bssid(c.text), c.normalized) << c.text;
    EXPECT_EQ(bssid::Bssid::parse(c.text).has_value(), c.normalized.has_value()) << c.text;
  }
  auto b = bssid::Bssid::parse("x A0:B1:C2:D3:E4:F5 y");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->canonical(), "a0:b1:c2:d3:e4:f5");
  std::ostringstream out;
  out << *b;
  EXPECT_EQ(out.str(), "Bssid(<redacted>)");
}

TEST(NmcliTerse, EscapedColonsStayInTheirFieldAndOtherBackslashesStay) {
  EXPECT_EQ(wifi_scan::split_nmcli_terse("A0\\:B1\\:C2\\:D3\\:E4\\:F5:70:2437 MHz:Cafe:Bar"),
            (std::vector<std::string>{"A0:B1:C2:D3:E4:F5", "70", "2437 MHz", "Cafe", "Bar"}));
  EXPECT_EQ(wifi_scan::split_nmcli_terse("a\\b:c\\"), (std::vector<std::string>{"a\\b", "c\\"}));
  EXPECT_EQ(wifi_scan::split_nmcli_terse(""), (std::vector<std::string>{""}));
}

TEST(NmcliScan, QualityBecomesDbmOnlyUpToOneHundred) {
  EXPECT_EQ(wifi_scan::nm_quality_to_dbm(0), -100);
  EXPECT_EQ(wifi_scan::nm_quality_to_dbm(50), -70);
  EXPECT_EQ(wifi_scan::nm_quality_to_dbm(70), -58);
  EXPECT_EQ(wifi_scan::nm_quality_to_dbm(100), -40);
  EXPECT_EQ(wifi_scan::nm_quality_to_dbm(101), std::nullopt);
}

TEST(NmcliScan, LinesBecomeAccessPointsFirstOfEachAddressWinning) {
  const std::string text =
      "A0\\:B1\\:C2\\:D3\\:E4\\:F5:70:2437 MHz:Cafe:Bar\n"
      "11\\:22\\:33\\:44\\:55\\:66:-5:5180 MHz:Lab_nomap \r\n"
      "a0\\:b1\\:c2\\:d3\\:e4\\:f5:10:5180 MHz:Again\n"
      "not-an-address:50:2412 MHz:X\n"
      "22\\:22\\:33\\:44\\:55\\:66:101:0 MHz:Far\n"
      "\n"
      "short:line\n";
  auto aps = wifi_scan::parse_nmcli_scan(text);
  ASSERT_EQ(aps.size(), 3u);
  EXPECT_EQ(aps[0].bssid.canonical(), "a0:b1:c2:d3:e4:f5");
  EXPECT_EQ(aps[0].signal_dbm, -58);
  EXPECT_EQ(aps[0].frequency_mhz, 2437u);
  EXPECT_FALSE(aps[0].opted_out);
  EXPECT_EQ(aps[1].signal_dbm, std::nullopt);  // -5 is no signal
  EXPECT_EQ(aps[1].frequency_mhz, 5180u);
  EXPECT_TRUE(aps[1].opted_out);  // "_nomap" then a blank
  EXPECT_EQ(aps[2].signal_dbm, std::nullopt);
  EXPECT_EQ(aps[2].frequency_mhz, std::nullopt);
}

TEST(NmcliScan, WifiPresenceFromTheDeviceList) {
  using P = wifi_scan::WifiPresence;
  EXPECT_EQ(wifi_scan::parse_nmcli_wifi_presence("eth0:ethernet\nwlan0:wifi\n"), P::Present);
  EXPECT_EQ(wifi_scan::parse_nmcli_wifi_presence("eth0:ethernet\nlo:loopback\n"), P::Absent);
  EXPECT_EQ(wifi_scan::parse_nmcli_wifi_presence("\n  \n"), P::Unknown);
}

TEST(NeighbourTable, OnlyUsableStatesWithALinkLayerAddressOnce) {
  const std::string text =
      "192.168.1.1 dev wlan0 lladdr aa:bb:cc:dd:ee:ff REACHABLE\n"
      "192.168.1.2 dev wlan0 lladdr aa:bb:cc:dd:ee:01 STALE\n"
      "192.168.1.3 dev wlan0 lladdr aa:bb:cc:dd:ee:02 FAILED\n"
      "192.168.1.4 dev wlan0  INCOMPLETE\n"
      "192.168.1.5 dev wlan0 DELAY\n"
      "192.168.1.1 dev wlan0 lladdr aa:bb:cc:dd:ee:ff PROBE\n"
      "fe80::1 dev wlan0 lladdr aa:bb:cc:dd:ee:03 router PERMANENT\n"
      "10.0.0.9 dev eth0 lladdr aa:bb:cc:dd:ee:04 DELAY\n";
  EXPECT_EQ(neighbour_table::parse_ip_neigh(text),
            (std::vector<std::string>{"192.168.1.1", "192.168.1.2", "fe80::1", "10.0.0.9"}));
}

TEST(WifiNetworks, MergeKeepsTheFirstNameAndDedupeIgnoresCase) {
  std::map<std::string, std::string> networks;
  wifi_networks::merge_network(networks, "aa:bb:cc:dd:ee:ff", "Current");
  wifi_networks::merge_network(networks, "aa:bb:cc:dd:ee:ff", "Cached");
  wifi_networks::merge_network(networks, "11:22:33:44:55:66", std::nullopt);
  EXPECT_EQ(networks.at("aa:bb:cc:dd:ee:ff"), "Current");
  EXPECT_EQ(networks.at("11:22:33:44:55:66"), "Unknown network");
  auto list = wifi_networks::dedupe_sort({{"aa:bb:cc:dd:ee:01", "office"},
                                          {"aa:bb:cc:dd:ee:02", "Office"},
                                          {"aa:bb:cc:dd:ee:03", "Cafe"},
                                          {"aa:bb:cc:dd:ee:04", "beach"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "beach");
  EXPECT_EQ(list[1].name, "Cafe");
  EXPECT_EQ(list[2].bssid, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(wifi_networks::network_pair("AA:BB:CC:DD:EE:FF", "  "),
            (wifi_networks::WifiNetwork{"aa:bb:cc:dd:ee:ff", "Unknown network"}));
  EXPECT_EQ(wifi_networks::network_pair("no address", "x"), std::nullopt);
}

TEST(RememberedNetworks, ConnectionNamesKeepEscapedColonsAndSkipWiredOnes) {
  EXPECT_EQ(remembered::parse_wifi_connection_names("Home\\:Office:802-11-wireless\n"
                                                    "Wired connection 1:802-3-ethernet\n"
                                                    ":802-11-wireless\n"
                                                    "Cafe:802-11-wireless\n"),
            (std::vector<std::string>{"Home:Office", "Cafe"}));
}

TEST(RememberedNetworks, FieldOutputBecomesSortedNetworks) {
  const std::string text =
      "connection.id:Old\n"
      "connection.timestamp:100\n"
      "802-11-wireless.ssid:Old\n"
      "802-11-wireless.seen-bssids:AA:BB:CC:DD:EE:01\n"
      "connection.id:Letters\n"
      "connection.timestamp:abc\n"
      "802-11-wireless.ssid:Letters\n"
      "802-11-wireless.seen-bssids:AA:BB:CC:DD:EE:02,AA:BB:CC:DD:EE:03\n"
      "connection.id:Nothing seen\n"
      "connection.timestamp:500\n"
      "802-11-wireless.ssid:Nothing\n"
      "802-11-wireless.seen-bssids:--\n"
      "connection.id:beta\n"
      "connection.timestamp:100\n"
      "802-11-wireless.seen-bssids:AA:BB:CC:DD:EE:04\n"
      "connection.id:  \n"
      "connection.timestamp:900\n"
      "802-11-wireless.ssid:Named by SSID\n"
      "802-11-wireless.seen-bssids: AA:BB:CC:DD:EE:05 ,\n";
  auto networks = remembered::parse_remembered_networks(text);
  ASSERT_EQ(networks.size(), 4u);
  EXPECT_EQ(networks[0].name, "Named by SSID");
  EXPECT_EQ(networks[0].bssids, (std::vector<std::string>{"AA:BB:CC:DD:EE:05"}));
  EXPECT_EQ(networks[1].name, "beta");  // equal times: by name without case
  EXPECT_EQ(networks[2].name, "Old");
  EXPECT_EQ(networks[3].name, "Letters");
  EXPECT_EQ(networks[3].last_used_unix, 0);
  EXPECT_EQ(networks[3].bssids.size(), 2u);
}

}  // namespace
