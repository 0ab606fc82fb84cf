// The round coalescer: folding, outcome delivery, abnormal rounds and the no-runtime case.
#include "daemon/server/cloud/round_coalescer.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>

#include "shared/runtime/notify.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_server::round_coalescer {
namespace {

using Batches = std::vector<std::vector<int>>;

// Rounds that wait for the test to release them, and record their batches.
struct GatedRounds {
  std::mutex mu;
  Batches batches;
  std::vector<std::shared_ptr<std::promise<void>>> started;
  std::atomic<int> release_count{0};
  std::shared_ptr<vantrel_runtime::Notify> gate = std::make_shared<vantrel_runtime::Notify>();
  std::atomic<bool> throw_next{false};

  asio::awaitable<int> round(std::vector<int> batch) {
    int n;
    {
      std::lock_guard lock(mu);
      batches.push_back(batch);
      n = static_cast<int>(batches.size());
    }
    co_await gate->wait();
    if (throw_next.exchange(false)) throw std::runtime_error("round broke");
    co_return n * 100;
  }
  std::size_t rounds() {
    std::lock_guard lock(mu);
    return batches.size();
  }
  void wait_rounds(std::size_t n) {
    for (int i = 0; i < 500 && rounds() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

class CoalescerTest : public ::testing::Test {
 protected:
  vantrel_runtime::Runtime runtime{{.name = "coal", .worker_threads = 2}};
  GatedRounds gated;
  Coalescer<int, int> coalescer{runtime.executor(),
                                [this](std::vector<int> b) { return gated.round(std::move(b)); }};

  std::optional<int> outcome(Ticket<int> t) { return runtime.block_on(t.outcome()); }
};

TEST_F(CoalescerTest, RequestsDuringARoundShareTheNextRound) {
  auto first = coalescer.request(1);
  gated.wait_rounds(1);
  auto second = coalescer.request(2);
  auto third = coalescer.request(3);
  gated.gate->notify_one();  // the first round ends
  EXPECT_EQ(outcome(first), 100);
  gated.wait_rounds(2);
  EXPECT_FALSE(second.ready());
  gated.gate->notify_one();
  EXPECT_EQ(outcome(second), 200);
  EXPECT_EQ(outcome(third), 200);
  EXPECT_EQ(gated.batches, (Batches{{1}, {2, 3}}));
}

TEST_F(CoalescerTest, ARequestAfterTheOutcomeNeverGetsTheFinishedRoundsOutcome) {
  auto first = coalescer.request(1);
  gated.wait_rounds(1);
  gated.gate->notify_one();
  EXPECT_EQ(outcome(first), 100);
  auto later = coalescer.request(2);
  gated.wait_rounds(2);
  gated.gate->notify_one();
  EXPECT_EQ(outcome(later), 200);
}

TEST_F(CoalescerTest, AnAbnormalRoundGivesNoOutcomeAndTheQueuedBatchStillRuns) {
  gated.throw_next = true;
  auto first = coalescer.request(1);
  gated.wait_rounds(1);
  auto queued = coalescer.request(2);
  gated.gate->notify_one();
  EXPECT_EQ(outcome(first), std::nullopt);
  gated.wait_rounds(2);
  gated.gate->notify_one();
  EXPECT_EQ(outcome(queued), 200);
}

TEST_F(CoalescerTest, DroppingEveryTicketDoesNotCancelTheRound) {
  coalescer.request(1);
  gated.wait_rounds(1);
  coalescer.request(2);
  gated.gate->notify_one();
  gated.wait_rounds(2);
  gated.gate->notify_one();
  auto after = coalescer.request(3);
  gated.wait_rounds(3);
  gated.gate->notify_one();
  EXPECT_EQ(outcome(after), 300);
  EXPECT_EQ(gated.batches, (Batches{{1}, {2}, {3}}));
}

TEST(CoalescerWithoutRuntime, NoRoundRunsAndTheTicketHasNoOutcomeAtOnce) {
  std::atomic<int> rounds{0};
  Coalescer<int, int> coalescer(std::nullopt, [&](std::vector<int>) -> asio::awaitable<int> {
    ++rounds;
    co_return 1;
  });
  auto ticket = coalescer.request(1);
  EXPECT_TRUE(ticket.ready());
  vantrel_runtime::Runtime runtime({.name = "coal2", .worker_threads = 1});
  EXPECT_EQ(runtime.block_on(ticket.outcome()), std::nullopt);
  EXPECT_EQ(rounds.load(), 0);
}

}  // namespace
}  // namespace vantrel_daemon_server::round_coalescer
