// The push-after-write guard, schedule_cloud_sync's counters and the sync pause.
#include "daemon/server/cloud/cloud_sync.h"

#include <gtest/gtest.h>

#include <cmath>

#include "daemon/server/daemon_ipc_listener.h"
#include "shared/daemon_shared/tests/temp_dir.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_server {
namespace {

// The backend's three counters and the writes that move them.
struct Counters {
  std::atomic<std::uint64_t> sync_seq{0}, dirty_seq{0}, asked_seq{0};
  SyncSequence seq() {
    return {[this] {
              return PushCounters{sync_seq.load(), dirty_seq.load(), asked_seq.load()};
            },
            [this] { ask(); }};
  }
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

TEST(RequireSyncJwt, AMissingOrEmptyTokenFailsWithTheActionAndAHeldOneYieldsTheStore) {
  auto tokens = vantrel_sync::auth::new_store();
  for (const char* token : {"", "  "}) {  // absent, then a blank token, which is stored as none
    if (*token != '\0') vantrel_sync::auth::set_jwt_if_changed(*tokens, token);
    auto r = require_sync_jwt(tokens, "approve a device");
    ASSERT_FALSE(r.has_value()) << '"' << token << '"';
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(r.error().error_message(), "Vantrel sync JWT not set; sign in to approve a device");
  }
  EXPECT_FALSE(require_sync_jwt(nullptr, "decline a device").has_value());
  vantrel_sync::auth::set_jwt_if_changed(*tokens, "Bearer abc.def.ghi");
  auto held = require_sync_jwt(tokens, "list device enrollment requests");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->get(), tokens.get());
}

TEST(RingCallsForARound, OnlyTheEchoOfThisDevicesOwnPushIsSkipped) {
  namespace state = vantrel_sync::state;
  vantrel_daemon_shared::testing::TempDir dir;
  const std::filesystem::path checkpoint = dir / "vantrel_sync_state.json";
  state::IdentitySources sources;
  sources.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  sources.host_name = [] { return std::optional<std::string>("host"); };
  auto ring = [](std::string origin) {
    vantrel_daemon_protobuf::SyncAccountUpdated r;
    r.set_head_revision(7);
    r.set_origin_device_id(std::move(origin));
    return r;
  };
  const std::string own = "0f6c2a4e-6d0b-4c1e-9a57-3b1f2d8e9c10";

  // No checkpoint yet: unreadable, so every ring with an origin calls for a round.
  EXPECT_TRUE(ring_calls_for_a_round(ring(own), checkpoint, sources));

  state::SyncState st;
  st.cloud_device_id = own;
  vantrel_daemon_shared::testing::write_text(checkpoint, state::render(st));
  struct Case {
    std::string origin;
    bool calls;
  };
  for (const Case& c : std::vector<Case>{{own, false},
                                         {"", true},
                                         {own + " ", true},
                                         {"0F6C2A4E-6D0B-4C1E-9A57-3B1F2D8E9C10", true},
                                         {"another-device", true}})
    EXPECT_EQ(ring_calls_for_a_round(ring(c.origin), checkpoint, sources), c.calls) << '"' << c.origin << '"';

  // The environment's device id is this device's id, as everywhere else.
  sources.getenv = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VANTREL_DEVICE_ID") return std::string("from-env");
    return std::nullopt;
  };
  EXPECT_FALSE(ring_calls_for_a_round(ring("from-env"), checkpoint, sources));
  EXPECT_TRUE(ring_calls_for_a_round(ring(own), checkpoint, sources));

  // A damaged checkpoint calls for a round even for this device's own origin id.
  sources.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  vantrel_daemon_shared::testing::write_text(checkpoint, "{ not json");
  EXPECT_TRUE(ring_calls_for_a_round(ring(own), checkpoint, sources));
}

// The back-off of a failed round: from seconds, doubling, at most five minutes; each threshold on
// both sides.
TEST(RoundRetry, BackOffStartsAtSecondsAndIsCappedAtFiveMinutes) {
  using std::chrono::seconds;
  const struct {
    std::uint32_t failures;
    seconds low, high;
  } cases[] = {
      {0, seconds(1), seconds(2)},     {1, seconds(1), seconds(2)},     {2, seconds(2), seconds(4)},
      {8, seconds(128), seconds(256)}, {9, seconds(150), seconds(300)}, {40, seconds(150), seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(round_retry_delay(c.failures, 0.0), c.low);
    EXPECT_EQ(round_retry_delay(c.failures, 1.0), c.high);
    const auto mid = round_retry_delay(c.failures, 0.5);
    EXPECT_GT(mid, c.low);
    EXPECT_LT(mid, c.high);
  }
  EXPECT_EQ(round_retry_delay(3, std::nan("")), seconds(4)) << "an unusable jitter counts as 0";
}

TEST(RoundRecord, RemembersTheLastSuccessAndArmsOneRetryAtATime) {
  RoundRecord record;
  EXPECT_EQ(record.last_success_unix_ms(), 0);
  record.note(std::string("down"), 0, 1000);
  record.note(std::string("down"), 0, 2000);
  EXPECT_EQ(record.failures(), 2u);
  EXPECT_EQ(record.last_success_unix_ms(), 0);
  EXPECT_TRUE(record.arm_retry());
  EXPECT_FALSE(record.arm_retry()) << "one retry waits at a time";
  record.retry_fired();
  EXPECT_TRUE(record.arm_retry());
  record.note(std::nullopt, 3, 5000);
  EXPECT_EQ(record.failures(), 0u);
  EXPECT_EQ(record.last_success_unix_ms(), 5000);
  EXPECT_EQ(record.unreadable_rows(), 3u);
}

}  // namespace
}  // namespace vantrel_daemon_server
