// The network and sealing handlers on a whole server over a private instance directory, a fake clock
// and a scripted Wi-Fi reader: the 30 s reuse of the remembered and known networks, the known-network
// merge, the nickname, and the sealing refusals in their order.
#include <gtest/gtest.h>

#include <fstream>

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
        }) {}
  void SetUp() override {
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(
        [] { return std::optional<std::string>(); });
  }
  void TearDown() override { vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr); }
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
  EXPECT_EQ(fixture.run(server().get_current_location({{}, {}}))->reading(), "unreadable");
}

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
