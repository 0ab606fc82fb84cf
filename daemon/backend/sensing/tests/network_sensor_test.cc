// The network sensor: the debounce, the 15 s reuse, the 120 s unreadable window, the production read
// over a fake Wi-Fi reader, the on-network leaf stream, and the merge of remembered rows.
#include "daemon/backend/sensing/network_sensor.h"

#include <gtest/gtest.h>

#include "daemon/backend/sensing/captured_networks.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/backend/storage/vault_key_store.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/backend/vault/vault_enrollment.h"
#include "platform/wifi/fake_wifi_reader.h"
#include "shared/runtime/runtime.h"

namespace {

namespace ns = vantrel_daemon_backend::network_sensor;
namespace ve = vantrel_daemon_backend::vault_enrollment;
namespace rm = vantrel_daemon_backend::storage::resource_manager;
namespace bssid = vantrel_platform::wifi::bssid;
using vantrel_core::activation::LeafState;
using vantrel_daemon_shared::network_hash::NetworkHash;

NetworkHash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return NetworkHash(a);
}

TEST(NetworkDebounce, OneFailureIsBridgedTwoAreUnreadable) {
  struct Case {
    const char* name;
    std::vector<ns::NetworkReading> in;
    std::vector<ns::NetworkReading> out;
  };
  const ns::NetworkReading h = ns::Hashed{hash_of(1)}, u = ns::Unreadable{}, n = ns::NoBssid{},
                           na = ns::NotApplicable{};
  const std::vector<Case> cases = {
      {"hash, fail, fail", {h, u, u}, {h, h, u}},
      {"first read fails", {u}, {u}},
      {"not applicable then fail", {na, u}, {na, u}},
      {"no bssid bridged", {n, u, u, u}, {n, n, u, u}},
      {"a definite reading re-arms the bridge", {h, u, u, n, u}, {h, h, u, n, n}},
  };
  for (const auto& c : cases) {
    ns::DebounceState state;
    for (std::size_t i = 0; i < c.in.size(); ++i)
      EXPECT_EQ(ns::debounce_reading(state, c.in[i]), c.out[i]) << c.name << " #" << i;
  }
}

TEST(NetworkSensor, ReadingsAreReusedFor15SecondsAndUnreadableShowsFor120) {
  vantrel_runtime::Runtime runtime({.name = "ns-test", .worker_threads = 1, .blocking_threads = 1});
  vantrel_runtime::FakeClock clock;
  int reads = 0;
  std::vector<ns::NetworkReading> script = {ns::Unreadable{}, ns::NoBssid{}};
  ns::CachedNetworkSensor sensor(
      [&]() -> asio::awaitable<ns::NetworkReading> {
        co_return script[std::min<std::size_t>(reads++, script.size() - 1)];
      },
      clock);
  EXPECT_FALSE(sensor.identity_unreadable());  // never recorded
  EXPECT_EQ(runtime.block_on(sensor.current_bssid_hash()), ns::NetworkReading(ns::Unreadable{}));
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(runtime.block_on(sensor.current_bssid_hash()), ns::NetworkReading(ns::Unreadable{}));
  EXPECT_EQ(reads, 1);  // 14 s: reused, and the flag recorded again
  clock.advance(std::chrono::seconds(119));
  EXPECT_TRUE(sensor.identity_unreadable());  // 119 s after the last record
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(sensor.identity_unreadable());  // 120 s
  EXPECT_EQ(runtime.block_on(sensor.current_bssid_hash()), ns::NetworkReading(ns::NoBssid{}));
  EXPECT_EQ(reads, 2);
  clock.advance(std::chrono::seconds(15));
  runtime.block_on(sensor.current_bssid_hash());
  EXPECT_EQ(reads, 3);  // 15 s: read again
}

class ProductionReadTest : public vantrel_daemon_backend::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(
        [] { return std::optional<std::string>(); });
    ns::install_wifi_access({wifi, runtime.blocking_executor(), &clock});
  }
  void TearDown() override {
    ns::install_wifi_access({nullptr, runtime.blocking_executor(), &clock});
    vantrel_daemon_backend::storage::set_vault_account_scope_reader(nullptr);
    StoreTest::TearDown();
  }
  void place_key() {
    ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(
        *rm::vault_key_path_for_scope(std::nullopt), vantrel_vault::as_bytes(std::string(32, '\x05'))));
  }
  vantrel_runtime::Runtime runtime{{.name = "ns-prod", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  std::shared_ptr<vantrel_platform::wifi::FakeWifiReader> wifi =
      std::make_shared<vantrel_platform::wifi::FakeWifiReader>();
};

TEST_F(ProductionReadTest, TheReadFollowsTheKeyAndTheAssociation) {
  wifi->associate("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(runtime.block_on(ns::read_current_bssid_hash()), ns::NetworkReading(ns::NotApplicable{}));
  EXPECT_EQ(wifi->current_reads, 0);  // no key: the network is not even read
  place_key();
  auto hashed = runtime.block_on(ns::read_current_bssid_hash());
  ASSERT_TRUE(std::holds_alternative<ns::Hashed>(hashed));
  EXPECT_EQ(std::get<ns::Hashed>(hashed).hash,
            ve::hash_current_bssid(*bssid::Bssid::parse("aa:bb:cc:dd:ee:01")));
  // Within half a second the raw read is reused.
  runtime.block_on(ns::read_current_bssid_hash());
  EXPECT_EQ(wifi->current_reads, 1);
  clock.advance(std::chrono::milliseconds(500));
  wifi->set_current(bssid::NotAssociated{});
  EXPECT_EQ(runtime.block_on(ns::read_current_bssid_hash()), ns::NetworkReading(ns::NoBssid{}));
  clock.advance(std::chrono::seconds(1));
  wifi->associate("garbage");
  EXPECT_EQ(runtime.block_on(ns::read_current_bssid_hash()), ns::NetworkReading(ns::Unreadable{}));
  clock.advance(std::chrono::seconds(1));
  wifi->set_current(bssid::Unreadable{});
  EXPECT_EQ(runtime.block_on(ns::read_current_bssid_hash()), ns::NetworkReading(ns::Unreadable{}));
}

TEST_F(ProductionReadTest, TheLeafIsTrueOnItsNetworkFalseElsewhereAndKeepsOnlyWholeHashes) {
  place_key();
  wifi->associate("aa:bb:cc:dd:ee:01");
  const auto home = *ve::hash_current_bssid(*bssid::Bssid::parse("aa:bb:cc:dd:ee:01"));
  const std::string home_bytes(reinterpret_cast<const char*>(home.bytes().data()), 32);
  auto sensor = ns::shared_sensor();
  // One whole hash and one of 31 bytes: the leaf matches on the whole one only.
  auto leaf = ns::on_network_stream("Home", {home_bytes.substr(0, 31), home_bytes}, sensor, clock,
                                    std::chrono::seconds(15));
  EXPECT_EQ(runtime.block_on(leaf->next()), LeafState::True);
  wifi->associate("aa:bb:cc:dd:ee:02");
  // The next reading comes after the poll interval and the 15 s reuse: False.
  std::thread mover([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(14));  // still the cached reading's window: nothing read yet
    EXPECT_EQ(wifi->current_reads, 1);
    clock.advance(std::chrono::seconds(1));
  });
  EXPECT_EQ(runtime.block_on(leaf->next()), LeafState::False);
  mover.join();
  auto empty = ns::on_network_stream("Nothing", {}, sensor, clock, std::chrono::seconds(15));
  EXPECT_EQ(runtime.block_on(empty->next()), LeafState::Unknown);
  EXPECT_EQ(runtime.block_on(empty->next()), std::nullopt);
}

// Every leaf takes one position, whether it is sensed or not, in the policy core's depth-first
// order through not nodes: the position is the leaf index its readings are stored under.
TEST_F(ProductionReadTest, EveryLeafHoldsItsPlaceInTheTreesStreams) {
  namespace domain = vantrel_core::domain;
  place_key();
  wifi->associate("aa:bb:cc:dd:ee:01");
  const auto home = *ve::hash_current_bssid(*bssid::Bssid::parse("aa:bb:cc:dd:ee:01"));
  const std::string home_bytes(reinterpret_cast<const char*>(home.bytes().data()), 32);
  const domain::Expr window(
      domain::Condition{domain::ConditionType::InTimeWindow, domain::TimeWindowCondition{"09:00", "17:00"}});
  const domain::Expr network(
      domain::Condition{domain::ConditionType::OnNetwork, domain::OnNetworkCondition{"Home", {home_bytes}}});
  const domain::Expr place(domain::Condition{domain::ConditionType::Geofence, domain::GeofenceCondition{}});
  struct Case {
    const char* what;
    domain::Expr expr;
    std::vector<bool> sensed;  // per leaf index: a stream that reports
  };
  const Case cases[] = {
      {"or(window, network)", domain::make_or({window, network}), {false, true}},
      {"and(not(place), network)", domain::make_and({domain::make_not(place), network}), {false, true}},
      {"not(not(network))", domain::make_not(domain::make_not(network)), {true}},
      {"window alone", window, {false}},
  };
  for (const auto& c : cases) {
    auto tree = vantrel_daemon_backend::bool_tree_from_expr_at(c.expr, {}, false);
    auto streams = vantrel_daemon_backend::BoolTree::extract_condition_streams(std::move(tree));
    ASSERT_EQ(streams.size(), c.sensed.size()) << c.what;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i].stream != nullptr, c.sensed[i]) << c.what << " leaf " << i;
      if (streams[i].stream) {
        EXPECT_EQ(runtime.block_on(streams[i].stream->next()), LeafState::True) << c.what;
      }
    }
  }
}

TEST(MergeRememberedRows, OneNetworkIsNeverListedTwice) {
  using Row = vantrel_daemon_backend::CapturedNetworkRow;
  std::vector<Row> captured = {{"Office", 10, {"a", "b"}}, {"Home", 5, {"c"}}, {"Also c", 4, {"c", "d"}}};
  vantrel_daemon_backend::merge_remembered_rows(captured,
                                                {
                                                    {"Office 2", 99, {"b", "e", "e"}},  // into Office
                                                    {"Empty", 1, {}},                   // dropped
                                                    {"Both", 7, {"d", "c", "f"}},       // into Home only
                                                    {"Cafe", 3, {"x"}},                 // new row
                                                    {"Cafe 5G", 2, {"y", "x"}},         // into Cafe
                                                });
  EXPECT_EQ(captured, (std::vector<Row>{{"Office", 10, {"a", "b", "e"}},
                                        {"Home", 5, {"c", "d", "f"}},
                                        {"Also c", 4, {"c", "d"}},
                                        {"Cafe", 3, {"x", "y"}}}));
}

}  // namespace
