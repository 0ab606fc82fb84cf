// A remote leaf on a fake clock over a subscription the test feeds: a definite value lapses to
// Unknown 90 s after the last signal that confirmed it, other conditions are ignored, a value outside
// the enumeration is Unknown, and a refused subscription waits for the server's hint.
#include "daemon/backend/sensing/remote_leaf.h"

#include <gtest/gtest.h>

#include "shared/runtime/runtime.h"

namespace {

namespace rl = vantrel_daemon_backend::remote_leaf;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using vantrel_core::activation::LeafState;

pb::Signal signal(const std::string& id, int value) {
  pb::Signal s;
  s.set_condition_id(id);
  s.set_value(static_cast<pb::SignalValue>(value));
  return s;
}

class RemoteLeaf : public ::testing::Test {
 protected:
  vantrel_runtime::Runtime runtime{{.name = "rl-test", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  std::optional<vantrel_runtime::ChannelSender<rl::SignalItem>> feed;
  std::vector<std::string> refusals;  // answered in turn before a subscription opens
  int subscriptions = 0;

  std::unique_ptr<vantrel_daemon_backend::LeafStream> stream() {
    rl::StreamDeps deps;
    deps.clock = &clock;
    deps.jitter = [] { return 0.0; };
    deps.subscribe = [this]() -> asio::awaitable<std::expected<rl::Subscription, std::string>> {
      ++subscriptions;
      if (!refusals.empty()) {
        auto why = refusals.front();
        refusals.erase(refusals.begin());
        co_return std::unexpected(why);
      }
      auto [tx, rx] = vantrel_runtime::make_channel<rl::SignalItem>(16);
      feed = std::move(tx);
      co_return std::move(rx);
    };
    return rl::remote_leaf_stream("cond-a", std::move(deps));
  }
  void send(const pb::Signal& s) { feed->try_send(rl::SignalItem(std::optional<pb::Signal>(s))); }
  // The next state, driving the fake clock in 1 s steps until it comes (at most `within`); the
  // clock time it took.
  std::pair<std::optional<LeafState>, std::chrono::seconds> next_within(vantrel_daemon_backend::LeafStream& s,
                                                                        std::chrono::seconds within) {
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()), s.next(), asio::use_future);
    std::chrono::seconds waited{0};
    while (done.wait_for(20ms) != std::future_status::ready && waited < within) {
      clock.advance(1s);
      ++waited;
    }
    if (done.wait_for(2s) != std::future_status::ready) return {std::nullopt, waited};
    return {done.get(), waited};
  }
};

TEST_F(RemoteLeaf, ADefiniteValueLapsesNinetySecondsAfterTheLastSignal) {
  auto s = stream();
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::Unknown);  // every session starts unknown
  send(signal("cond-b", 2));                                 // another condition: ignored
  send(signal("cond-a", 2));
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::True);
  // Confirmed again 60 s later: the lapse moves to 150 s.
  clock.advance(60s);
  send(signal("cond-a", 2));
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::True);
  auto [lapse, after] = next_within(*s, 120s);
  EXPECT_EQ(lapse, LeafState::Unknown);
  EXPECT_EQ(after, 90s);
  // A value outside the enumeration is Unknown and sets no deadline.
  send(signal("cond-a", 7));
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::Unknown);
  send(signal("cond-a", 1));
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::False);
  EXPECT_EQ(next_within(*s, 89s).first, std::nullopt);  // 89 s: still False
  EXPECT_EQ(next_within(*s, 5s).first, LeafState::Unknown);
}

TEST_F(RemoteLeaf, AFailureIsUnknownAndTheNextAttemptWaitsForTheHint) {
  refusals = {"watch_signals: status: 'Unavailable' (retry-after-ms=20000)"};
  auto s = stream();
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::Unknown);
  EXPECT_EQ(subscriptions, 1);
  auto [opened, waited] = next_within(*s, 40s);
  EXPECT_EQ(opened, LeafState::Unknown);  // the new session's first item
  EXPECT_EQ(subscriptions, 2);
  EXPECT_GE(waited, 20s);
  EXPECT_LE(waited, 30s);
  // The stream ends: Unknown, and a new subscription after 2.5 to 5 s.
  feed->try_send(rl::SignalItem(std::optional<pb::Signal>()));
  EXPECT_EQ(next_within(*s, 0s).first, LeafState::Unknown);
  auto [again, pause] = next_within(*s, 10s);
  EXPECT_EQ(again, LeafState::Unknown);
  EXPECT_EQ(subscriptions, 3);
  EXPECT_GE(pause, 2s);
  EXPECT_LE(pause, 5s);
}

}  // namespace
