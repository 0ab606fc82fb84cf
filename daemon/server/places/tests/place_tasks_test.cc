// The relay tasks on a fake clock over seams the test plays: the listener subscribes only while a
// place is wanted, takes in a sealed relay as a relayed fix (adopted only with an access-point
// overlap, never on a BLE proof), skips other signals, drops the subscription once nothing is wanted,
// and waits 2.5 to 5 s or the server's hint (at most 60 s) before subscribing again; the publisher
// publishes true once, false once, and retries a failed publication every 30 s.
#include "daemon/server/places/place_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/runtime/runtime.h"
#include "shared/vault/vault.h"

namespace {

namespace bf = vantrel_daemon_backend::borrowed_fix;
namespace bp = vantrel_daemon_backend::ble_proximity;
namespace gs = vantrel_daemon_backend::geofence_sensor;
namespace pt = vantrel_daemon_server::place_tasks;
namespace rl = vantrel_daemon_backend::remote_leaf;
namespace pb = vantrel_daemon_protobuf;
namespace rt = vantrel_runtime;
using namespace std::chrono_literals;

const vantrel_vault::Bytes kKey(32, 0x42);
const std::string kHash(64, 'a');

struct FixedKey final : bp::VaultKeySource {
  std::optional<vantrel_vault::Bytes> vault_key() override { return kKey; }
};

template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

pb::Signal relay_of(const bf::NearbyDeviceFix& fix) {
  const std::string plain = bf::encode_fix(fix);
  auto sealed = vantrel_vault::seal(kKey, vantrel_vault::as_bytes(bf::kBorrowedFixContext),
                                    vantrel_vault::as_bytes(plain));
  pb::Signal s;
  s.mutable_sealed_relay()->set_payload(std::string(sealed->begin(), sealed->end()));
  return s;
}

TEST(RelayListener, ARelayIsARelayedFixAndTheSubscriptionLastsWhileAPlaceIsWanted) {
  rt::Runtime runtime{{.name = "relay-test", .worker_threads = 1, .blocking_threads = 1}};
  rt::FakeClock clock;
  rt::TaskSet tasks(runtime.executor());
  gs::BorrowInbox inbox{std::make_shared<bf::BorrowedFixCache>(clock),
                        std::make_shared<gs::FixChangeSignal>()};
  auto sink = std::make_shared<bp::RelaySink>(std::make_shared<FixedKey>(), inbox);
  std::atomic<bool> wanted{false};
  std::atomic<int> subscriptions{0};
  std::mutex feed_mutex;
  std::optional<rt::ChannelSender<rl::SignalItem>> feed;
  rl::Subscribe subscribe = [&]() -> asio::awaitable<std::expected<rl::Subscription, std::string>> {
    ++subscriptions;
    auto [tx, rx] = rt::make_channel<rl::SignalItem>(8);
    std::lock_guard lock(feed_mutex);
    feed.emplace(std::move(tx));
    co_return std::move(rx);
  };
  tasks.spawn("relay listener",
              pt::relay_listener(
                  clock, subscribe, [&] { return wanted.load(); }, sink, [] { return 0.0; }));
  // Nothing wanted (no profile mentions a place, or no vault key): the server is never called.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(30s);
  }
  EXPECT_EQ(subscriptions.load(), 0);

  wanted = true;
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return subscriptions.load() == 1; }));
  auto send = [&](pb::Signal s) {
    std::lock_guard lock(feed_mutex);
    return feed->try_send(rl::SignalItem(std::optional<pb::Signal>(std::move(s))));
  };
  pb::Signal only_wanted;
  only_wanted.mutable_fix_wanted()->set_wanted(true);
  send(only_wanted);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inbox.cache->has_push());

  bf::NearbyDeviceFix fix;
  fix.device_id = "tablet";
  fix.latitude = 52.52;
  fix.longitude = 13.405;
  fix.accuracy_meters = 12;
  fix.ap_hashes = {kHash};
  send(relay_of(fix));
  ASSERT_TRUE(eventually([&] { return inbox.cache->has_push(); }));
  EXPECT_EQ(inbox.changes->generation(), 1u);
  // Relayed: a BLE proof does not count; an overlapping access point does.
  bf::LocalObservations ble;
  ble.ble = bf::EvidenceCheck::Match;
  EXPECT_EQ(inbox.cache->borrowed_fix(ble).error(), bf::BorrowRefusal::NotProvenCoPresent);
  bf::LocalObservations overlap;
  overlap.ap_hashes = std::vector<std::string>{kHash};
  auto adopted = inbox.cache->borrowed_fix(overlap);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->proven_by, bf::Proximity::WifiApOverlap);

  // No longer wanted: the subscription ends at the next 30 s look.
  wanted = false;
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(feed_mutex);
    return feed->is_closed();
  }));
  tasks.abort_all();
}

TEST(RelayListener, TheWaitBeforeSubscribingAgain) {
  EXPECT_EQ(pt::listener_backoff(std::nullopt, 0.0), 2500ms);
  EXPECT_EQ(pt::listener_backoff(std::nullopt, 1.0), 5s);
  EXPECT_EQ(pt::listener_backoff(10s, 0.0), 10s);
  EXPECT_EQ(pt::listener_backoff(10s, 1.0), 15s);
  EXPECT_EQ(pt::listener_backoff(100s, 0.0), 60s);
  EXPECT_EQ(pt::listener_backoff(1s, 0.0), 2500ms);
}

TEST(RelayPublisherTask, TrueOnceFalseOnceAndAFailureIsRetriedAtTheNextStep) {
  rt::Runtime runtime{{.name = "publisher-test", .worker_threads = 1, .blocking_threads = 1}};
  rt::FakeClock clock;
  rt::TaskSet tasks(runtime.executor());
  std::atomic<bool> wanted{true};
  std::atomic<int> failing{2};
  std::mutex m;
  std::vector<bool> sent;
  pt::PushFixWanted push = [&](bool value) -> asio::awaitable<std::expected<void, std::string>> {
    std::lock_guard lock(m);
    sent.push_back(value);
    if (failing > 0) {
      --failing;
      co_return std::unexpected(std::string("push_fix_wanted: unavailable"));
    }
    co_return std::expected<void, std::string>();
  };
  // j = 1: true falls due again after 288 s, that is at the 10th step after a publication.
  tasks.spawn("relay publisher", pt::relay_publisher(
                                     clock, push, [&] { return wanted.load(); }, [] { return 1.0; }));
  auto steps = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(30s);
    }
  };
  auto count = [&] {
    std::lock_guard lock(m);
    return sent.size();
  };
  steps(3);  // two failures, then published
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  steps(9);
  EXPECT_EQ(count(), 3u);
  steps(1);
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  wanted = false;
  steps(3);
  ASSERT_TRUE(eventually([&] { return count() == 5; }));
  std::lock_guard lock(m);
  EXPECT_EQ(sent, (std::vector<bool>{true, true, true, true, false}));
  tasks.abort_all();
}

}  // namespace
