// The push-after-write guard, schedule_cloud_sync's counters and the sync pause.
#include "daemon/server/cloud_sync.h"

#include <gtest/gtest.h>

#include "daemon/server/daemon_ipc_listener.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_server {
namespace {

// The backend's three counters and the writes that move them.
struct Counters {
  std::atomic<std::uint64_t> sync_seq{0}, dirty_seq{0}, asked_seq{0};
  std::shared_mutex lock;
  SyncSequence seq() { return {&sync_seq, &dirty_seq, &asked_seq, &lock}; }
  // A write that left rows dirty.
  void dirty_write() {
    std::uint64_t g = sync_seq.fetch_add(1) + 1;
    std::uint64_t d = dirty_seq.load();
    while (d < g && !dirty_seq.compare_exchange_weak(d, g)) {
    }
  }
  // What schedule_cloud_sync does to the counters.
  void ask() {
    std::uint64_t g = sync_seq.fetch_add(1);
    std::uint64_t a = asked_seq.load();
    while (a < g + 1 && !asked_seq.compare_exchange_weak(a, g + 1)) {
    }
  }
};

TEST(PushLocalEdits, FiresOnlyForADirtyingWriteLeftWithoutARound) {
  struct Case {
    const char* name;
    std::function<void(Counters&)> during;
    int expected_requests;
  };
  const std::vector<Case> cases = {
      {"writes, asks, returns", [](Counters& c) { c.dirty_write(), c.ask(); }, 0},
      {"writes and fails before asking", [](Counters& c) { c.dirty_write(); }, 1},
      {"another handler's dirtying write without a request", [](Counters& c) { c.dirty_write(); }, 1},
      {"read-only path", [](Counters&) {}, 0},
      {"two writes, one ask after both", [](Counters& c) { c.dirty_write(), c.dirty_write(), c.ask(); }, 0},
      {"ask, then another write", [](Counters& c) { c.dirty_write(), c.ask(), c.dirty_write(); }, 1},
  };
  for (const auto& c : cases) {
    Counters counters;
    // A write before the guard is not this guard's business.
    counters.dirty_write();
    int requests = 0;
    {
      PushLocalEdits guard(counters.seq(), [&] { ++requests; });
      c.during(counters);
    }
    EXPECT_EQ(requests, c.expected_requests) << c.name;
  }
}

TEST(ScheduleCloudSync, CoversEveryEarlierDirtyingWriteAndSkipsWhilePaused) {
  vantrel_runtime::Runtime runtime({.name = "sched", .worker_threads = 1});
  std::atomic<int> rounds{0};
  RoundCoalescer coalescer(runtime.executor(),
                           [&](std::vector<CloudRoundRequest> batch) -> asio::awaitable<FullSync> {
                             rounds += static_cast<int>(batch.size());
                             co_return FullSync{};
                           });
  Counters counters;
  counters.dirty_write();
  CloudSyncStall stall;
  schedule_cloud_sync(counters.seq(), stall, coalescer);
  EXPECT_GE(counters.asked_seq.load(), counters.dirty_seq.load());
  for (int i = 0; i < 200 && rounds.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rounds.load(), 1);

  stall.note_round(std::string("too old ") + std::string(kUpdateRequiredMarker));
  EXPECT_TRUE(stall.should_skip());
  EXPECT_TRUE(stall.update_required_message().has_value());
  counters.dirty_write();
  schedule_cloud_sync(counters.seq(), stall, coalescer);
  // The counters still say a round was asked for, so no guard fires; but no round runs.
  EXPECT_GE(counters.asked_seq.load(), counters.dirty_seq.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rounds.load(), 1);
}

TEST(CloudSyncStall, PausesFor1800SecondsAndAnyOtherOutcomeResumes) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CloudSyncStall stall([&] { return now; });
  stall.note_round(std::string(kUpdateRequiredMarker) + "Update Vantrel");
  EXPECT_TRUE(stall.should_skip());
  now += std::chrono::seconds(1799);
  EXPECT_TRUE(stall.should_skip());
  now += std::chrono::seconds(1);
  EXPECT_FALSE(stall.should_skip());
  // A network failure after the pause ran out: resumed, but the message stays until a success.
  stall.note_round(std::string("connection refused"));
  EXPECT_FALSE(stall.should_skip());
  EXPECT_EQ(stall.update_required_message(), "Update Vantrel");
  stall.note_round(std::nullopt);
  EXPECT_FALSE(stall.update_required_message().has_value());
}

TEST(ListenerAddress, OnlyIpSocketAddressesAreAccepted) {
  namespace l = daemon_ipc_listener;
  EXPECT_EQ(l::parse_socket_address("127.0.0.1:50051").value(), "127.0.0.1:50051");
  EXPECT_EQ(l::parse_socket_address("[::1]:7").value(), "[::1]:7");
  for (const char* bad :
       {"localhost:50051", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "[::1]", "::1:80", "1.2.3.4:8x", ""})
    EXPECT_FALSE(l::parse_socket_address(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vantrel_daemon_server
