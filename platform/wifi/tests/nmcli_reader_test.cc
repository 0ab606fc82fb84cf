// The nmcli fall-back through a stand-in tool at an absolute path that prints nmcli's terse lines
// and records the arguments and environment it was given.
#include "platform/wifi/nmcli_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace wifi = vantrel_platform::wifi;
namespace bssid = vantrel_platform::wifi::bssid;
namespace wifi_scan = vantrel_platform::wifi::wifi_scan;

class NmcliReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/vantrel-nmcli-XXXXXX";
    ASSERT_TRUE(::mkdtemp(t));
    dir = t;
    tool = dir + "/nmcli";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A tool whose answer depends on its arguments (matched as one string).
  void write_tool(const std::string& cases_body) {
    std::ofstream f(tool);
    f << "#!/bin/sh\n"
         "echo \"$*\" >> "
      << dir
      << "/args\n"
         "env >> "
      << dir
      << "/env\n"
         "case \"$*\" in\n"
      << cases_body << "\nesac\n";
    f.close();
    ::chmod(tool.c_str(), 0755);
  }
  std::string file(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir, tool;
};

TEST_F(NmcliReaderTest, TheAssociationComesFromTheActiveLine) {
  write_tool(
      "*'DEVICE,TYPE device'*) printf 'eth0:ethernet\\nwlan0:wifi\\n' ;;\n"
      "*'ACTIVE,BSSID,SSID'*) printf "
      "'no:11\\\\:22\\\\:33\\\\:44\\\\:55\\\\:66:Other\\nyes:AA\\\\:BB\\\\:CC\\\\:DD\\\\:EE\\\\:01:Home:"
      "Net\\n' ;;\n");
  wifi::NmcliReader r(tool);
  auto current = r.current_network();
  EXPECT_EQ(current.read, bssid::RawBssidRead(bssid::Associated{"AA:BB:CC:DD:EE:01"}));
  EXPECT_EQ(current.name, "Home:Net");
  // No shell, no PATH search, none of our environment.
  const std::string env = file("env");
  EXPECT_NE(env.find("LC_ALL=C"), std::string::npos);
  EXPECT_EQ(env.find("DBUS_SYSTEM_BUS_ADDRESS"), std::string::npos);
}

TEST_F(NmcliReaderTest, NoWifiDeviceIsNotAssociatedAndAFailingToolIsUnreadable) {
  write_tool("*'DEVICE,TYPE device'*) printf 'eth0:ethernet\\n' ;;\n");
  EXPECT_EQ(wifi::NmcliReader(tool).current_network().read, bssid::RawBssidRead(bssid::NotAssociated{}));
  write_tool("*) echo 'Error: NetworkManager is not running.' >&2; exit 8 ;;\n");
  wifi::NmcliReader failing(tool);
  EXPECT_EQ(failing.current_network().read, bssid::RawBssidRead(bssid::Unreadable{}));
  EXPECT_TRUE(std::holds_alternative<wifi_scan::ScanUnavailable>(failing.scan_now().outcome));
  EXPECT_FALSE(failing.remembered_networks());
  EXPECT_FALSE(wifi::NmcliReader(dir + "/missing").cached_networks());
  EXPECT_FALSE(wifi::NmcliReader("nmcli").available());  // never looked up in PATH
}

TEST_F(NmcliReaderTest, ScanAndRememberedNetworksGoThroughTheParsers) {
  write_tool(
      "*'BSSID,SIGNAL,FREQ,SSID'*) printf 'A0\\\\:B1\\\\:C2\\\\:D3\\\\:E4\\\\:F5:70:2437 MHz:Cafe:Bar\\n' "
      ";;\n"
      "*'NAME,TYPE connection show'*) printf 'Home\\\\:Office:802-11-wireless\\nWired:802-3-ethernet\\n' ;;\n"
      "*'connection.id,'*) printf 'connection.id:Home:Office\\nconnection.timestamp:42\\n"
      "802-11-wireless.ssid:Home\\n802-11-wireless.seen-bssids:AA:BB:CC:DD:EE:01\\n' ;;\n");
  wifi::NmcliReader r(tool);
  auto scan = r.scan_now();
  const auto* heard = std::get_if<wifi_scan::Heard>(&scan.outcome);
  ASSERT_NE(heard, nullptr);
  EXPECT_EQ(heard->access_points.at(0).signal_dbm, -58);
  auto networks = r.remembered_networks();
  ASSERT_TRUE(networks) << networks.error().message;
  ASSERT_EQ(networks->size(), 1u);
  EXPECT_EQ((*networks)[0].name, "Home:Office");
  EXPECT_EQ((*networks)[0].last_used_unix, 42);
  // The connection name is handed back as one argument, colon and all.
  EXPECT_NE(file("args").find("id Home:Office"), std::string::npos);
}

}  // namespace
