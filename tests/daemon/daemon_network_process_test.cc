// Network conditions through the built daemon (its test-clock build, the Wi-Fi reader pointed at a
// private bus where python3-dbusmock plays NetworkManager): the network handlers against the mock,
// and a profile active "on network N" following the mock's association.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "shared/vault/network_salt.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/network_manager/mock_network_manager.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using vantrel_test::fake_network_manager::MockNetworkManager;

const std::string kVaultKey(32, '\x2a');
constexpr int kWindowMs = 2000;

std::string hash_of(const std::string& key, const vantrel_vault::Bssid& b) {
  auto salt = vantrel_vault::derive_network_salt(vantrel_vault::as_bytes(key));
  auto h = vantrel_vault::hash_bssid(*salt, b);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

const vantrel_vault::Bssid kN{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const vantrel_vault::Bssid kM{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};
const vantrel_vault::Bssid kR{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03};

class NetworkOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = vantrel_test::fake_network_manager::missing_parts(); !missing.empty())
      GTEST_SKIP() << missing;
    auto started = MockNetworkManager::start();
    ASSERT_TRUE(started) << started.error().message;
    nm = std::move(*started);
    device = nm->add_wifi_device();
    ap_n = nm->add_access_point(device, "n", "Office", "AA:BB:CC:DD:EE:01", 2437, 70);
    ap_m = nm->add_access_point(device, "m", "Cafe", "AA:BB:CC:DD:EE:02", 5180, 50);
    nm->associate(device, ap_n);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_TEST_SYSTEM_BUS", nm->bus_address());
    daemon.set_env("VANTREL_TEST_NETWORK_WINDOW_MS", std::to_string(kWindowMs));
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }
  void place_key() {
    std::filesystem::create_directories(daemon.data_dir());
    const auto path = daemon.data_dir() / "vault_key.bin";
    std::ofstream(path, std::ios::binary) << kVaultKey;
    ::chmod(path.c_str(), 0600);
  }
  void start() {
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
  }
  template <class Req, class Resp, class Call>
  Resp call(Call method, const Req& q = {}) {
    Resp r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto s = ((*client).*method)(&ctx, q, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }
  pb::CaptureCurrentNetworkResponse capture() {
    return call<pb::CaptureCurrentNetworkRequest, pb::CaptureCurrentNetworkResponse>(
        &pb::ProfileService::Stub::CaptureCurrentNetwork);
  }
  pb::ListCapturedNetworksResponse list() {
    return call<pb::ListCapturedNetworksRequest, pb::ListCapturedNetworksResponse>(
        &pb::ProfileService::Stub::ListCapturedNetworks);
  }

  std::unique_ptr<MockNetworkManager> nm;
  std::string device, ap_n, ap_m;
  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
};

TEST_F(NetworkOverSocket, WithoutAVaultKeyACaptureIsUnavailable) {
  start();
  auto bssid = call<pb::GetConnectedWifiBssidRequest, pb::GetConnectedWifiBssidResponse>(
      &pb::ProfileService::Stub::GetConnectedWifiBssid);
  EXPECT_EQ(bssid.bssid(), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(bssid.ssid(), "Office");
  auto c = capture();
  EXPECT_EQ(c.status(), pb::CAPTURE_NETWORK_STATUS_UNAVAILABLE);
  EXPECT_EQ(c.bssid_hashes_size(), 0);
  EXPECT_EQ(list().networks_size(), 0);
  // The address never reaches the daemon's log.
  EXPECT_EQ(daemon.output().find("aa:bb:cc:dd:ee:01"), std::string::npos);
  EXPECT_EQ(daemon.output().find("AA:BB:CC:DD:EE:01"), std::string::npos);
}

TEST_F(NetworkOverSocket, CaptureHashesTheAssociatedAccessPointAndTheListMergesRememberedNetworks) {
  place_key();
  // A stored network with one malformed hash is withheld whole.
  std::ofstream(daemon.data_dir() / "captured_networks.json")
      << "{\"networks\":[{\"nickname\":\"Broken\",\"last_seen_unix\":1,\"bssid_hashes\":[\""
      << hex(hash_of(kVaultKey, kM)) << "\",\"zz\"]}]}";
  nm->add_saved_connection("Office", "Office", {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:03"}, 100);
  nm->add_saved_connection("Library", "Library", {"11:22:33:44:55:66"}, 50);
  start();
  auto c = capture();
  EXPECT_EQ(c.status(), pb::CAPTURE_NETWORK_STATUS_CAPTURED_BSSID);
  ASSERT_EQ(c.bssid_hashes_size(), 1);
  EXPECT_EQ(c.bssid_hashes(0), hash_of(kVaultKey, kN));
  auto l = list();
  ASSERT_EQ(l.networks_size(), 2) << l.DebugString();
  // The capture, with the remembered connection that shares its hash merged into it.
  EXPECT_EQ(l.networks(0).nickname(), "");
  ASSERT_EQ(l.networks(0).bssid_hashes_size(), 2);
  EXPECT_EQ(l.networks(0).bssid_hashes(0), hash_of(kVaultKey, kN));
  EXPECT_EQ(l.networks(0).bssid_hashes(1), hash_of(kVaultKey, kR));
  // The remembered network that shares none, appended.
  EXPECT_EQ(l.networks(1).nickname(), "Library");
  EXPECT_EQ(l.networks(1).last_seen_unix(), 50);
  nm->associate(device, "/");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the half-second reuse of a read
  EXPECT_EQ(capture().status(), pb::CAPTURE_NETWORK_STATUS_OFF_NETWORK);
}

// Reads activation items until the profile's state is `active` or `within` passed; the time it took.
std::optional<std::chrono::milliseconds> wait_active(pb::ProfileService::Stub& client, const std::string& id,
                                                     bool active, std::chrono::milliseconds within) {
  const auto start = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + within);
  pb::WatchActivationRequest q;
  q.set_profile_id(id);
  auto reader = client.WatchActivation(&ctx, q);
  pb::ActivationState item;
  while (reader->Read(&item)) {
    if (item.active() == active) {
      ctx.TryCancel();
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
  return std::nullopt;
}

TEST_F(NetworkOverSocket, AProfileOnNetworkNFollowsTheAssociationAndStaysOnWhenTheServiceGoes) {
  place_key();
  start();
  pb::CreateProfileRequest q;
  q.set_name("office");
  q.mutable_rules()->add_blocked_websites("news.example");
  auto* cond = q.mutable_activation_condition()->mutable_condition();
  cond->set_type(pb::ON_NETWORK);
  cond->mutable_on_network()->set_nickname("Office");
  cond->mutable_on_network()->add_bssid_hashes(hash_of(kVaultKey, kN));
  auto created =
      call<pb::CreateProfileRequest, pb::ProfileResponse>(&pb::ProfileService::Stub::CreateProfile, q);
  const std::string id = created.profile().id();
  ASSERT_FALSE(id.empty());
  pb::SetProfileEnabledRequest on;
  on.set_id(id);
  on.set_enabled(true);
  call<pb::SetProfileEnabledRequest, pb::SetProfileEnabledResponse>(
      &pb::ProfileService::Stub::SetProfileEnabled, on);
  const std::chrono::milliseconds window(kWindowMs);
  ASSERT_TRUE(wait_active(*client, id, true, 10 * window)) << daemon.output();
  nm->associate(device, ap_m);
  auto off = wait_active(*client, id, false, 10 * window);
  ASSERT_TRUE(off) << "still on after the move to M";
  // NetworkManager gone: the first failed read is bridged by the last reading (M: off), the next is
  // unknown and the profile is on again.
  nm->stop_service();
  auto on_again = wait_active(*client, id, true, 10 * window);
  ASSERT_TRUE(on_again) << "off while the network cannot be read";
  EXPECT_GE(*on_again, window / 2) << "on again before the failed read was bridged";
}

}  // namespace
}  // namespace vantrel_tests
