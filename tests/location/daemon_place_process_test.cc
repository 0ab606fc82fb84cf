// Place conditions end to end: the daemon's test-clock build dials the built location agent, which
// reads GeoClue as python3-dbusmock plays it on a private system bus. A profile active "at home"
// follows the place the test gives GeoClue, and stays on whenever the place cannot be told. Without a
// fix of its own, the daemon adopts one a phone of the same user writes to the agent's beacon.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "daemon/backend/sensing/borrowed_fix.h"
#include "location_agent/ble_peripheral/bluez_backend.h"
#include "platform/wifi/bssid.h"
#include "profile_service.grpc.pb.h"
#include "shared/daemon_shared/network_hash.h"
#include "shared/vault/network_salt.h"
#include "shared/vault/vault.h"
#include "sync.pb.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/location_services/location_services.h"
#include "tests/fakes/network_manager/mock_network_manager.h"
#include "tests/location/agent_process.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace fls = vantrel_test::fake_location_services;
using vantrel_test::location::AgentProcess;
using vantrel_tests::DaemonProcess;
using namespace std::chrono_literals;

const std::string kVaultKey(32, '\x2a');
constexpr double kHomeLat = 52.52, kHomeLng = 13.405;
constexpr int kPollMs = 500;
// Metres per degree of latitude on the sphere the fences are judged on.
constexpr double kMetresPerDegree = 12'742'017.6 * 3.14159265358979323846 / 360.0;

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

class PlaceOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = fls::missing_parts(); !missing.empty()) GTEST_SKIP() << missing;
    auto started = fls::MockServices::start();
    ASSERT_TRUE(started) << started.error().message;
    mocks = std::move(*started);
    char tmpl[] = "/tmp/vantrel-place-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    agent_sock = dir / "agent" / "location-agent.sock";
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_LOCATION_AGENT_SOCK", agent_sock.string());
    daemon.set_env("VANTREL_TEST_GEOFENCE_POLL_MS", std::to_string(kPollMs));
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
    agent.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  void start_agent(std::vector<std::string> env = {}) {
    env.push_back("VANTREL_LOCATION_AGENT_SOCK=" + agent_sock.string());
    agent = std::make_unique<AgentProcess>(dir / "run", mocks->bus_address(), std::move(env), false);
    for (int i = 0; i < 300 && !std::filesystem::exists(agent_sock); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(agent_sock)) << agent->log();
  }
  void start_daemon() {
    std::filesystem::create_directories(daemon.data_dir());
    const auto key = daemon.data_dir() / "vault_key.bin";
    std::ofstream(key, std::ios::binary) << kVaultKey;
    ::chmod(key.c_str(), 0600);
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
  }
  template <class Req, class Resp, class Call>
  Resp call(Call method, const Req& q) {
    Resp r;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto s = ((*client).*method)(&ctx, q, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }
  // A profile blocking while at home (a 200 m fence), or while away when `away`, enabled; its id.
  std::string profile_at_home(bool away = false) {
    pb::SealGeofenceDefinitionRequest seal;
    seal.set_geofence_id("home");
    seal.set_plaintext("{\"n\":\"Home\",\"lat\":52.52,\"lng\":13.405,\"r\":200}");
    auto sealed = call<pb::SealGeofenceDefinitionRequest, pb::SealGeofenceDefinitionResponse>(
        &pb::ProfileService::Stub::SealGeofenceDefinition, seal);
    EXPECT_FALSE(sealed.sealed_blob().empty());
    pb::CreateProfileRequest q;
    q.set_name("home");
    q.mutable_rules()->add_blocked_websites("news.example");
    auto* cond =
        away ? q.mutable_activation_condition()->mutable_not_()->mutable_expression()->mutable_condition()
             : q.mutable_activation_condition()->mutable_condition();
    cond->set_type(pb::GEOFENCE);
    cond->mutable_geofence()->set_geofence_id("home");
    cond->mutable_geofence()->set_sealed_blob(sealed.sealed_blob());
    auto created =
        call<pb::CreateProfileRequest, pb::ProfileResponse>(&pb::ProfileService::Stub::CreateProfile, q);
    const std::string id = created.profile().id();
    pb::SetProfileEnabledRequest on;
    on.set_id(id);
    on.set_enabled(true);
    call<pb::SetProfileEnabledRequest, pb::SetProfileEnabledResponse>(
        &pb::ProfileService::Stub::SetProfileEnabled, on);
    return id;
  }

  std::unique_ptr<fls::MockServices> mocks;
  std::filesystem::path dir, agent_sock;
  std::unique_ptr<AgentProcess> agent;
  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
};

TEST_F(PlaceOverSocket, AProfileAtHomeFollowsTheFixAndStaysOnWhenThePlaceCannotBeTold) {
  mocks->set_location(kHomeLat, kHomeLng, 20.0);
  start_agent();
  start_daemon();
  const std::string id = profile_at_home();
  ASSERT_FALSE(id.empty());
  // At home: the leaf is True.
  ASSERT_TRUE(wait_active(*client, id, true, 20s)) << daemon.output();
  // 350 m north with 100 m accuracy: outside the fence, but the circle widened by twice the
  // accuracy still reaches it, so the place cannot be told and the profile stays on.
  mocks->set_location(kHomeLat + 350.0 / kMetresPerDegree, kHomeLng, 100.0);
  EXPECT_FALSE(wait_active(*client, id, false, 6s)) << "off while the widened circle still meets the fence";
  EXPECT_NE(daemon.output().find("\"state\":\"Unknown\",\"accuracy_m\":\"100\",\"answered_by\":\"Precise\""),
            std::string::npos)
      << daemon.output();
  // 450 m: the widened circle (450 - 200 > 200) lies outside: off.
  mocks->set_location(kHomeLat + 450.0 / kMetresPerDegree, kHomeLng, 100.0);
  ASSERT_TRUE(wait_active(*client, id, false, 20s)) << daemon.output();
  // The agent gone: the place cannot be read, the leaf is Unknown and the profile is on again.
  agent->kill_now();
  ASSERT_TRUE(wait_active(*client, id, true, 20s)) << daemon.output();
  EXPECT_NE(daemon.output().find("\"cause\":\"Yes(LocationAgentUnreachable)\""), std::string::npos);
}

// "Use where this computer is" as the desktop application asks it: the daemon's current location
// is the agent's fix from GeoClue, and the debug answer judges the stored place against it.
TEST_F(PlaceOverSocket, TheCurrentLocationIsTheAgentsFixAndUnreadableWithoutTheAgent) {
  mocks->set_location(kHomeLat, kHomeLng, 20.0);
  start_agent();
  start_daemon();
  const std::string id = profile_at_home();
  ASSERT_FALSE(id.empty());
  auto here = call<pb::GetCurrentLocationRequest, pb::GetCurrentLocationResponse>(
      &pb::ProfileService::Stub::GetCurrentLocation, pb::GetCurrentLocationRequest());
  ASSERT_EQ(here.reading(), "sensed") << here.DebugString() << daemon.output();
  EXPECT_NEAR(here.latitude(), kHomeLat, 1e-9);
  EXPECT_NEAR(here.longitude(), kHomeLng, 1e-9);
  EXPECT_NEAR(here.accuracy_meters(), 20.0, 1e-9);
#if VANTREL_DEVELOPMENT_BUILD
  auto debug = call<pb::GetGeolocationDebugRequest, pb::GetGeolocationDebugResponse>(
      &pb::ProfileService::Stub::GetGeolocationDebug, pb::GetGeolocationDebugRequest());
  EXPECT_EQ(debug.reading(), "sensed");
  ASSERT_EQ(debug.geofences_size(), 1) << debug.DebugString();
  EXPECT_EQ(debug.geofences(0).name(), "Home");
  EXPECT_NEAR(debug.geofences(0).distance_meters(), 0.0, 1.0);
  EXPECT_EQ(debug.geofences(0).verdict(), "inside");
#endif
  // The agent gone: the fix cannot be read, which is an answer and not an error.
  agent->kill_now();
  bool unreadable = false;
  for (int i = 0; i < 200 && !unreadable; ++i) {
    here = call<pb::GetCurrentLocationRequest, pb::GetCurrentLocationResponse>(
        &pb::ProfileService::Stub::GetCurrentLocation, pb::GetCurrentLocationRequest());
    unreadable = here.reading() == "unreadable";
    if (!unreadable) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(unreadable) << here.DebugString();
  EXPECT_FALSE(here.has_latitude());
}

TEST_F(PlaceOverSocket, ALearnedPlaceIsRecalledFromItsRadiosWhenTheAgentIsGone) {
  if (auto missing = vantrel_test::fake_network_manager::missing_parts(); !missing.empty())
    GTEST_SKIP() << missing;
  auto nm = vantrel_test::fake_network_manager::MockNetworkManager::start();
  ASSERT_TRUE(nm) << nm.error().message;
  const auto device = (*nm)->add_wifi_device();
  for (int i = 1; i <= 4; ++i)
    (*nm)->add_access_point(device, "ap" + std::to_string(i), "Home", "AA:BB:CC:DD:EE:0" + std::to_string(i),
                            2437, 60);
  daemon.set_env("VANTREL_TEST_SYSTEM_BUS", (*nm)->bus_address());
  daemon.set_env("VANTREL_LOG", "info,vantrel_daemon_backend::geofence_sensor=debug");
  mocks->set_location(kHomeLat, kHomeLng, 20.0);
  start_agent();
  start_daemon();
  // Blocking while away from home: at home the profile is off.
  const std::string id = profile_at_home(true);
  ASSERT_TRUE(wait_active(*client, id, false, 20s)) << daemon.output();
  // Without the agent the place would be unknown and the profile on; the radios heard at home
  // recall the place it filed, so it stays off.
  agent->kill_now();
  EXPECT_FALSE(wait_active(*client, id, true, 5s)) << daemon.output();
  EXPECT_NE(daemon.output().find("geofence answered from the learned place map"), std::string::npos)
      << daemon.output();
  // The map is on disk, sealed: the access points' addresses appear nowhere in it.
  bool sealed_map = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(daemon.instance_dir()))
    if (e.path().filename() == "learned_places.bin") {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      sealed_map = bytes.size() > 40 && bytes.find("AA:BB") == std::string::npos &&
                   bytes.find("radios") == std::string::npos;
    }
  EXPECT_TRUE(sealed_map);
}

// The phone's write of bytes [from, from+n) of `frame` to the agent's characteristic.
vantrel_runtime::Result<vantrel_platform::dbus::Value> phone_write(fls::MockServices& mocks,
                                                                   const std::string& agent,
                                                                   const std::string& frame, std::size_t from,
                                                                   std::size_t n) {
  std::string bytes = "[";
  for (std::size_t i = from; i < from + n; ++i)
    bytes +=
        (i > from ? ", " : "") + std::string("byte ") + std::to_string(static_cast<std::uint8_t>(frame[i]));
  bytes += "]";
  auto args = vantrel_platform::dbus::Value::parse(
      "(aya{sv})", "(" + bytes + ", {'offset': <uint16 " + std::to_string(from) +
                       ">, 'device': <objectpath '/org/bluez/hci0/dev_AA'>})");
  return mocks.control()->call(agent,
                               std::string(vantrel_location_agent::ble_peripheral::kCharacteristicPath),
                               "org.bluez.GattCharacteristic1", "WriteValue", *args, "()", 5s);
}

TEST_F(PlaceOverSocket, APhoneFixWrittenToTheBeaconInChunksIsAdoptedAsProvenByBle) {
  {
    std::ofstream conf(dir / "main.conf");
    conf << "[General]\nPrivacy = device\n";
  }
  mocks->set_refuse(true);  // no fix of this machine's own
  start_agent({"VANTREL_TEST_BLUETOOTH_MAIN_CONF=" + (dir / "main.conf").string()});
  start_daemon();
  // Blocking while away from home: with no fix the place cannot be told, so the profile is on.
  const std::string id = profile_at_home(true);
  ASSERT_TRUE(wait_active(*client, id, true, 20s)) << daemon.output();
  // The profile wants a place, so the daemon leases the agent the beacon (its next 10 s tick) and the
  // agent exports the characteristic phones write to.
  std::string name;
  for (int i = 0; i < 4 && name.empty(); ++i)
    name = mocks->bus_name_of(agent->pid(),
                              std::string(vantrel_location_agent::ble_peripheral::kCharacteristicPath));
  ASSERT_FALSE(name.empty()) << daemon.output() << agent->log();

  vantrel_daemon_backend::borrowed_fix::NearbyDeviceFix fix;
  fix.device_id = "phone-7";
  fix.device_label = "Kitchen phone";
  fix.latitude = kHomeLat;
  fix.longitude = kHomeLng;
  fix.accuracy_meters = 15;
  fix.taken_at_unix_ms = fix.observed_at_unix_ms = fix.sent_at_unix_ms = 1'700'000'000'000;
  fix.ble_rssi_dbm = -55;
  const std::string plain = vantrel_daemon_backend::borrowed_fix::encode_fix(fix);
  auto sealed =
      vantrel_vault::seal(vantrel_vault::as_bytes(kVaultKey),
                          vantrel_vault::as_bytes(vantrel_daemon_backend::borrowed_fix::kBorrowedFixContext),
                          vantrel_vault::as_bytes(plain));
  ASSERT_TRUE(sealed);
  std::string frame = {static_cast<char>(sealed->size() >> 8), static_cast<char>(sealed->size() & 0xff)};
  frame.append(sealed->begin(), sealed->end());
  // A push from another user's phone is not taken in: the profile stays on.
  auto foreign =
      vantrel_vault::seal(vantrel_vault::as_bytes(std::string(32, '\x01')),
                          vantrel_vault::as_bytes(vantrel_daemon_backend::borrowed_fix::kBorrowedFixContext),
                          vantrel_vault::as_bytes(plain));
  std::string foreign_frame = {static_cast<char>(foreign->size() >> 8),
                               static_cast<char>(foreign->size() & 0xff)};
  foreign_frame.append(foreign->begin(), foreign->end());
  ASSERT_TRUE(phone_write(*mocks, name, foreign_frame, 0, foreign_frame.size()));
  EXPECT_FALSE(wait_active(*client, id, false, 3s)) << "a foreign push moved the profile";

  for (std::size_t at = 0; at < frame.size(); at += 60)
    ASSERT_TRUE(phone_write(*mocks, name, frame, at, std::min<std::size_t>(60, frame.size() - at)));
  // At home by the phone's fix, within 15 + 10 m (the -55 dBm range) and a little walking: off.
  ASSERT_TRUE(wait_active(*client, id, false, 20s)) << daemon.output();
  const std::string out = daemon.output();
  EXPECT_NE(out.find("adopted a co-present device's fix"), std::string::npos) << out;
  EXPECT_NE(out.find("\"proven_by\":\"BleBeacon\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"answered_by\":\"Free\""), std::string::npos) << out;
#if VANTREL_DEVELOPMENT_BUILD
  // The diagnostic answer tells the whole borrow: who lent the fix, what proved the phone near and
  // how far the accuracy was widened.
  auto debug = call<pb::GetGeolocationDebugRequest, pb::GetGeolocationDebugResponse>(
      &pb::ProfileService::Stub::GetGeolocationDebug, pb::GetGeolocationDebugRequest());
  ASSERT_TRUE(debug.has_borrow()) << debug.DebugString();
  const auto& borrow = debug.borrow();
  EXPECT_EQ(borrow.device_id(), "phone-7");
  EXPECT_EQ(borrow.device_label(), "Kitchen phone");
  EXPECT_EQ(borrow.proven_by(), "BleBeacon");
  EXPECT_DOUBLE_EQ(borrow.peer_accuracy_meters(), 15.0);
  EXPECT_DOUBLE_EQ(borrow.proof_range_meters(), 10.0);  // the -55 dBm range
  ASSERT_TRUE(borrow.has_ble_rssi_dbm());
  EXPECT_EQ(borrow.ble_rssi_dbm(), -55);
  EXPECT_GE(borrow.adopted_accuracy_meters(), 25.0);
  EXPECT_LT(borrow.adopted_accuracy_meters(), 200.0);
  EXPECT_LT(borrow.fix_age_seconds(), 60u);
  EXPECT_FALSE(borrow.position_confirmed_by_radios());  // this machine hears no access point
  EXPECT_EQ(debug.fix_origin(), "borrowed");
#endif
}

// The salted hash of `bssid` under the test's vault key, as the user's other devices compute it.
std::string ap_hash(const std::string& bssid) {
  auto salt = vantrel_vault::derive_network_salt(vantrel_vault::as_bytes(kVaultKey));
  auto parsed = vantrel_platform::wifi::bssid::Bssid::parse(bssid);
  vantrel_vault::Bssid raw;
  std::copy(parsed->bytes().begin(), parsed->bytes().end(), raw.begin());
  return vantrel_daemon_shared::network_hash::NetworkHash(vantrel_vault::hash_bssid(*salt, raw)).to_hex();
}

TEST_F(PlaceOverSocket, ARelayedFixFromTheCloudIsAdoptedOnlyWithAnOverlappingAccessPoint) {
  if (auto missing = vantrel_test::fake_network_manager::missing_parts(); !missing.empty())
    GTEST_SKIP() << missing;
  auto nm = vantrel_test::fake_network_manager::MockNetworkManager::start();
  ASSERT_TRUE(nm) << nm.error().message;
  const auto device = (*nm)->add_wifi_device();
  const auto ap = (*nm)->add_access_point(device, "ap1", "Home", "AA:BB:CC:DD:EE:01", 2437, 60);
  (*nm)->associate(device, ap);
  vantrel_test::fake_cloud::FakeCloud cloud;
  daemon.set_env("VANTREL_TEST_SYSTEM_BUS", (*nm)->bus_address());
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.set_env("VANTREL_DEVICE_ID", "this-mac");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  daemon.set_env("VANTREL_LOG", "info,vantrel_daemon_backend::geofence_sensor=debug");
  mocks->set_refuse(true);  // no fix of this machine's own
  start_agent();
  start_daemon();
  {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(vantrel_test::fake_cloud::make_test_token("https://id.test", "owner",
                                                        std::time(nullptr) + 24 * 3600));
    q.set_interactive(true);
    call<pb::SetVantrelSyncJwtRequest, pb::SetVantrelSyncJwtResponse>(
        &pb::ProfileService::Stub::SetVantrelSyncJwt, q);
  }
  const std::string id = profile_at_home(true);
  ASSERT_TRUE(wait_active(*client, id, true, 20s)) << daemon.output();
  // The listener subscribes once a profile wants a place (its next 30 s look).
  for (int i = 0; i < 90 && cloud.calls("SyncService/WatchSignals").empty(); ++i)
    std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(cloud.calls("SyncService/WatchSignals").empty()) << daemon.output();
  std::this_thread::sleep_for(500ms);

  auto relay = [&](std::vector<std::string> hashes) {
    vantrel_daemon_backend::borrowed_fix::NearbyDeviceFix fix;
    fix.device_id = "tablet-2";
    fix.latitude = kHomeLat;
    fix.longitude = kHomeLng;
    fix.accuracy_meters = 15;
    fix.taken_at_unix_ms = fix.observed_at_unix_ms = fix.sent_at_unix_ms = 1'700'000'000'000;
    fix.ap_hashes = std::move(hashes);
    const std::string plain = vantrel_daemon_backend::borrowed_fix::encode_fix(fix);
    auto sealed = vantrel_vault::seal(
        vantrel_vault::as_bytes(kVaultKey),
        vantrel_vault::as_bytes(vantrel_daemon_backend::borrowed_fix::kBorrowedFixContext),
        vantrel_vault::as_bytes(plain));
    pb::Signal s;
    s.mutable_sealed_relay()->set_payload(std::string(sealed->begin(), sealed->end()));
    cloud.push("SyncService/WatchSignals", s, "https://id.test|owner");
  };
  // Heard elsewhere: the relay proves nothing here, the profile stays on.
  relay({ap_hash("AA:BB:CC:DD:EE:99")});
  EXPECT_FALSE(wait_active(*client, id, false, 4s)) << "a relayed fix without an overlap moved the profile";
  EXPECT_NE(daemon.output().find("a relayed envelope opened"), std::string::npos) << daemon.output();
  // Heard the access point this computer is on: adopted, at home, off.
  relay({ap_hash("AA:BB:CC:DD:EE:01")});
  ASSERT_TRUE(wait_active(*client, id, false, 20s)) << daemon.output();
  EXPECT_NE(daemon.output().find("\"proven_by\":\"WifiApOverlap\""), std::string::npos) << daemon.output();
}

// The want-a-fix flag of a daemon signed in only after it started: nothing goes out while nobody is
// signed in; the next step after the sign-in publishes it under the account's credential and the
// device id the daemon reports for this computer (minted at its start, not left empty); after a
// sign-out nothing goes out again.
TEST_F(PlaceOverSocket, TheWantAFixFlagFollowsASignInMadeAfterStartUnderTheDaemonsOwnDeviceId) {
  if (auto missing = vantrel_test::fake_network_manager::missing_parts(); !missing.empty())
    GTEST_SKIP() << missing;
  auto nm = vantrel_test::fake_network_manager::MockNetworkManager::start();
  ASSERT_TRUE(nm) << nm.error().message;
  const auto device = (*nm)->add_wifi_device();
  (*nm)->associate(device, (*nm)->add_access_point(device, "ap1", "Home", "AA:BB:CC:DD:EE:01", 2437, 60));
  vantrel_test::fake_cloud::FakeCloud cloud;
  cloud.script("SyncService/PushSignal", vantrel_test::fake_cloud::empty_reply());
  daemon.set_env("VANTREL_TEST_SYSTEM_BUS", (*nm)->bus_address());
  daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
  daemon.unset_env("VANTREL_DEVICE_ID");
  daemon.unset_env("VANTREL_TEST_SYNC_JWT");
  daemon.set_env("VANTREL_LOG", "info,vantrel_daemon_backend::relay_supervisor=debug");
  mocks->set_refuse(true);  // no fix of this machine's own: it wants one from another device
  start_agent();
  start_daemon();
  const std::string id = profile_at_home(true);
  ASSERT_TRUE(wait_active(*client, id, true, 20s)) << daemon.output();
  // Signed out, the publisher's steps fail before any call and are tried again.
  const std::string not_published = "want-a-fix flag not published; will retry";
  for (int i = 0; i < 90 && daemon.output().find(not_published) == std::string::npos; ++i)
    std::this_thread::sleep_for(500ms);
  ASSERT_NE(daemon.output().find(not_published), std::string::npos) << daemon.output();
  EXPECT_TRUE(cloud.calls("SyncService/PushSignal").empty());

  {
    pb::SetVantrelSyncJwtRequest q;
    q.set_jwt(vantrel_test::fake_cloud::make_test_token("https://id.test", "owner",
                                                        std::time(nullptr) + 24 * 3600));
    q.set_interactive(true);
    call<pb::SetVantrelSyncJwtRequest, pb::SetVantrelSyncJwtResponse>(
        &pb::ProfileService::Stub::SetVantrelSyncJwt, q);
  }
  ASSERT_TRUE(cloud.wait_for_calls("SyncService/PushSignal", 1, 45s)) << daemon.output();
  const auto own = call<pb::GetCloudSyncDeviceIdRequest, pb::GetCloudSyncDeviceIdResponse>(
      &pb::ProfileService::Stub::GetCloudSyncDeviceId, pb::GetCloudSyncDeviceIdRequest());
  ASSERT_FALSE(own.device_id().empty());
  const auto pushed = cloud.calls("SyncService/PushSignal").front();
  EXPECT_EQ(pushed.account, "https://id.test|owner");
  const auto* request = dynamic_cast<const pb::PushSignalRequest*>(pushed.request.get());
  ASSERT_NE(request, nullptr) << pushed.decode_error;
  ASSERT_TRUE(request->has_fix_wanted());
  EXPECT_EQ(request->fix_wanted().device_id(), own.device_id());
  EXPECT_TRUE(request->fix_wanted().wanted());
  EXPECT_EQ(request->fix_wanted().ttl_ms(), 0);
  EXPECT_EQ(request->fix_wanted().expires_at_ms(), 0);
  const std::string published = "want-a-fix flag published on the signal channel";
  for (int i = 0; i < 40 && daemon.output().find(published) == std::string::npos; ++i)
    std::this_thread::sleep_for(250ms);
  EXPECT_NE(daemon.output().find(published), std::string::npos) << daemon.output();

  // Signed out, the retraction that falls due when the profile goes is not sent under the old
  // credential: it waits for the next sign-in.
  {
    pb::SetVantrelSyncJwtRequest q;
    q.set_interactive(true);
    call<pb::SetVantrelSyncJwtRequest, pb::SetVantrelSyncJwtResponse>(
        &pb::ProfileService::Stub::SetVantrelSyncJwt, q);
  }
  pb::SetProfileEnabledRequest off;
  off.set_id(id);
  off.set_enabled(false);
  call<pb::SetProfileEnabledRequest, pb::SetProfileEnabledResponse>(
      &pb::ProfileService::Stub::SetProfileEnabled, off);
  const std::string retraction = R"("wanted":false)";
  for (int i = 0; i < 90 && daemon.output().find(retraction) == std::string::npos; ++i)
    std::this_thread::sleep_for(500ms);
  EXPECT_NE(daemon.output().find(retraction), std::string::npos) << daemon.output();
  EXPECT_EQ(cloud.calls("SyncService/PushSignal").size(), 1u);
}

}  // namespace
