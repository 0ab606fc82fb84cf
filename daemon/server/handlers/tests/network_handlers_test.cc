// The network and sealing handlers on a whole server over a private instance directory, a fake clock
// and a scripted Wi-Fi reader: the 30 s reuse of the remembered and known networks, the known-network
// merge, the nickname, and the sealing refusals in their order.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/server/tests/server_fixture.h"
#include "platform/wifi/fake_wifi_reader.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_daemon_server {
namespace {

namespace rm = vantrel_daemon_backend::storage::resource_manager;
using vantrel_platform::wifi::FakeWifiReader;
using vantrel_platform::wifi::SeenNetwork;

class NetworkHandlers : public ::testing::Test {
 protected:
  NetworkHandlers()
      : fixture("net-test", [this](ServerEnv& env) {
          env.clock = &clock;
          env.wifi = wifi;
          env.geolocation_debug = false;  // as an installed build answers
        }) {}
  void SetUp() override {
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(
        [] { return std::optional<std::string>(); });
    // No location agent: the fix source cannot tell.
    ::setenv("VANTREL_LOCATION_AGENT_SOCK", dir.data("no-agent.sock").c_str(), 1);
  }
  void TearDown() override {
    // The fix source is process-wide and asks on this server's runtime: it goes while that still runs.
    vantrel_daemon_backend::geofence_sensor::install_location_access({});
    ::unsetenv("VANTREL_LOCATION_AGENT_SOCK");
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
  }
  void place_key(std::string bytes = std::string(32, '\x09')) {
    ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(*rm::vault_key_path_for_scope(std::nullopt),
                                                                  vantrel_vault::as_bytes(bytes)));
  }
  testing::InstanceDir dir;
  vantrel_runtime::FakeClock clock;
  std::shared_ptr<FakeWifiReader> wifi = std::make_shared<FakeWifiReader>();
  testing::ServerFixture fixture;
  VantrelDaemonServer& server() { return fixture.server(); }
};

TEST_F(NetworkHandlers, RememberedAndKnownNetworksAreReadAtMostOncePer30Seconds) {
  place_key();
  FakeWifiReader::Answers a;
  a.current = {vantrel_platform::wifi::bssid::Associated{"AA:BB:CC:DD:EE:01"}, "Office"};
  a.cached = std::vector<SeenNetwork>{{"aa:bb:cc:dd:ee:01", "Cached name"},
                                      {"aa:bb:cc:dd:ee:02", "office"},
                                      {"aa:bb:cc:dd:ee:03", std::nullopt}};
  a.remembered = std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>{
      {"Home", {"aa:bb:cc:dd:ee:09"}, 5}};
  wifi->set(a);
  auto known = fixture.run(server().list_known_wifi_networks({{}, {}}));
  ASSERT_TRUE(known);
  // The association's name wins over the cache's; "office" collapses into "Office"; a nameless one is
  // "Unknown network"; sorted without case.
  ASSERT_EQ(known->networks_size(), 2) << known->DebugString();
  EXPECT_EQ(known->networks(0).ssid(), "Office");
  EXPECT_EQ(known->networks(0).bssid(), "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(known->networks(1).ssid(), "Unknown network");
  ASSERT_TRUE(fixture.run(server().list_captured_networks({{}, {}})));
  EXPECT_EQ(wifi->remembered_reads, 1);
  EXPECT_EQ(wifi->cached_reads, 1);
  clock.advance(std::chrono::seconds(29));
  fixture.run(server().list_captured_networks({{}, {}}));
  fixture.run(server().list_known_wifi_networks({{}, {}}));
  EXPECT_EQ(wifi->remembered_reads, 1);  // 29 s: reused
  EXPECT_EQ(wifi->cached_reads, 1);
  clock.advance(std::chrono::seconds(1));
  auto listed = fixture.run(server().list_captured_networks({{}, {}}));
  fixture.run(server().list_known_wifi_networks({{}, {}}));
  EXPECT_EQ(wifi->remembered_reads, 2);  // 30 s: read again
  EXPECT_EQ(wifi->cached_reads, 2);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->networks_size(), 1);
  EXPECT_EQ(listed->networks(0).nickname(), "Home");
  EXPECT_EQ(listed->networks(0).bssid_hashes(0).size(), 32u);
}

TEST_F(NetworkHandlers, WithoutAKeyRememberedNetworksAreLeftOutAndTheNicknameNeedsLeave) {
  FakeWifiReader::Answers a;
  a.current = {vantrel_platform::wifi::bssid::Associated{"AA:BB:CC:DD:EE:01"}, "  Office  "};
  a.remembered = std::vector<vantrel_platform::wifi::remembered_networks::RememberedNetwork>{
      {"Home", {"aa:bb:cc:dd:ee:09"}, 5}};
  wifi->set(a);
  auto listed = fixture.run(server().list_captured_networks({{}, {}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->networks_size(), 0);
  pb::SuggestNetworkNicknameRequest q;
  auto none = fixture.run(server().suggest_network_nickname({q, {}}));
  EXPECT_FALSE(none->has_ssid());
  EXPECT_EQ(wifi->current_reads, 0);  // not even read without leave
  q.set_allow_location_read(true);
  EXPECT_EQ(fixture.run(server().suggest_network_nickname({q, {}}))->ssid(), "Office");
  auto status = fixture.run(server().get_network_identity_status({{}, {}}));
  EXPECT_EQ(status->permission(), pb::NETWORK_PERMISSION_STATE_NOT_REQUIRED);
  EXPECT_TRUE(status->bssid_identity_supported());
  auto debug = fixture.run(server().get_geolocation_debug({{}, {}}));
  ASSERT_FALSE(debug);
  EXPECT_EQ(debug.error().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(debug.error().error_message(),
            "GetGeolocationDebug is a debug-build surface: it carries geofence coordinates, which a release "
            "daemon must never hand out");
  // The fix source is asked; without the agent it cannot tell, and that is an answer, not an error.
  auto here = fixture.run(server().get_current_location({{}, {}}));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->reading(), "unreadable");
  EXPECT_FALSE(here->has_latitude());
}

#if VANTREL_DEVELOPMENT_BUILD
// A development build's diagnostic answer: the reading as GetCurrentLocation gives it, what the fix
// source says of itself, and every place of the stored profiles opened with the vault key.
TEST(GeolocationDebug, ADevelopmentBuildAnswersWithTheReadingAndThePlaces) {
  testing::InstanceDir dir;
  ::setenv("VANTREL_LOCATION_AGENT_SOCK", dir.data("no-agent.sock").c_str(), 1);
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(
      [] { return std::optional<std::string>(); });
  vantrel_runtime::FakeClock clock;
  {
    testing::ServerFixture fixture("geo-debug", [&](ServerEnv& env) {
      env.clock = &clock;
      env.wifi = std::make_shared<FakeWifiReader>();
    });
    auto& server = fixture.server();
    ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(
        *rm::vault_key_path_for_scope(std::nullopt), vantrel_vault::as_bytes(std::string(32, '\x09'))));
    pb::SealGeofenceDefinitionRequest seal;
    seal.set_geofence_id("home");
    seal.set_plaintext(R"({"n":"Home","lat":52.52,"lng":13.405,"r":200})");
    auto sealed = fixture.run(server.seal_geofence_definition({seal, {}}));
    ASSERT_TRUE(sealed) << sealed.error().error_message();
    pb::CreateProfileRequest q;
    q.set_name("home");
    q.mutable_rules()->add_blocked_websites("news.example");
    auto* cond = q.mutable_activation_condition()->mutable_condition();
    cond->set_type(pb::GEOFENCE);
    cond->mutable_geofence()->set_geofence_id("home");
    cond->mutable_geofence()->set_sealed_blob(sealed->sealed_blob());
    auto created = fixture.run(server.create_profile({q, {}}));
    ASSERT_TRUE(created) << created.error().error_message();

    auto debug = fixture.run(server.get_geolocation_debug({{}, {}}));
    ASSERT_TRUE(debug) << debug.error().error_message();
    EXPECT_EQ(debug->reading(), "unreadable");
    EXPECT_FALSE(debug->has_latitude());
    EXPECT_TRUE(debug->fix_unreadable());
    EXPECT_TRUE(debug->borrow_rung_composed());
    ASSERT_EQ(debug->geofences_size(), 1) << debug->DebugString();
    const auto& home = debug->geofences(0);
    EXPECT_EQ(home.geofence_id(), "home");
    EXPECT_TRUE(home.unsealed());
    EXPECT_EQ(home.name(), "Home");
    EXPECT_DOUBLE_EQ(home.center_latitude(), 52.52);
    EXPECT_DOUBLE_EQ(home.center_longitude(), 13.405);
    EXPECT_DOUBLE_EQ(home.radius_meters(), 200);
    EXPECT_FALSE(home.has_distance_meters());  // no fix, no distance
    EXPECT_EQ(home.verdict(), "no_verdict");
    vantrel_daemon_backend::geofence_sensor::install_location_access({});
  }
  vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
  ::unsetenv("VANTREL_LOCATION_AGENT_SOCK");
}
#endif

// Records the name of each span that closes and the name of its parent.
class SpanParents final : public vantrel_types::logging::Sink {
 public:
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    std::lock_guard lock(mutex);
    closed.emplace_back(span.name, span.parent ? span.parent->name : "none");
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> closed;
};

// A capture reads the identity and then the name in their own child spans of the request's.
TEST_F(NetworkHandlers, ACaptureReadsInTheChildSpansOfItsRequest) {
  place_key();
  FakeWifiReader::Answers a;
  a.current = {vantrel_platform::wifi::bssid::Associated{"AA:BB:CC:DD:EE:01"}, "Office"};
  wifi->set(a);
  auto sink = std::make_unique<SpanParents>();
  auto* spans = sink.get();
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  auto captured = fixture.run(server().capture_current_network({{}, {}}));
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->status(), pb::CAPTURE_NETWORK_STATUS_CAPTURED_BSSID);
  std::lock_guard lock(spans->mutex);
  auto parent_of = [&](const std::string& name) {
    for (const auto& [n, p] : spans->closed)
      if (n == name) return p;
    return std::string("not closed");
  };
  EXPECT_EQ(parent_of("network.read_identity"), "daemon.capture_current_network");
  EXPECT_EQ(parent_of("network.read_name"), "daemon.capture_current_network");
}

TEST_F(NetworkHandlers, SealingRefusesInItsOrderAndUnsealNeverFails) {
  auto seal = [&](std::string id, std::string plain) {
    pb::SealGeofenceDefinitionRequest q;
    q.set_geofence_id(std::move(id));
    q.set_plaintext(std::move(plain));
    return fixture.run(server().seal_geofence_definition({q, {}}));
  };
  struct Case {
    std::string id, plain;
    grpc::StatusCode code;
    std::string message_start;
  };
  for (const Case& c :
       {Case{" ", "", grpc::StatusCode::INVALID_ARGUMENT, "geofence_id required"},
        Case{"g", "", grpc::StatusCode::INVALID_ARGUMENT, "plaintext required"},
        Case{"g", "p", grpc::StatusCode::FAILED_PRECONDITION, "this device can't save a place yet"}}) {
    auto r = seal(c.id, c.plain);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().error_code(), c.code) << c.id;
    EXPECT_EQ(r.error().error_message().rfind(c.message_start, 0), 0u) << r.error().error_message();
  }
  place_key(std::string(31, 'x'));
  auto wrong_length = seal("g", "p");
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(wrong_length.error().error_message(), "vault: stored vault key has unexpected length");
  place_key();
  auto sealed = seal(" g ", "{\"r\":50}");
  ASSERT_TRUE(sealed);
  pb::UnsealGeofenceDefinitionRequest u;
  u.set_geofence_id(" g ");
  u.set_sealed_blob(sealed->sealed_blob());
  auto opened = fixture.run(server().unseal_geofence_definition({u, {}}));
  EXPECT_TRUE(opened->unsealed());
  EXPECT_EQ(opened->plaintext(), "{\"r\":50}");
  u.set_geofence_id("g");  // the trimmed id is another id
  opened = fixture.run(server().unseal_geofence_definition({u, {}}));
  EXPECT_FALSE(opened->unsealed());
  EXPECT_TRUE(opened->plaintext().empty());
  u.set_sealed_blob("short");
  EXPECT_FALSE(fixture.run(server().unseal_geofence_definition({u, {}}))->unsealed());
}

}  // namespace
}  // namespace vantrel_daemon_server
