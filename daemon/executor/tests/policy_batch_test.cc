#include "daemon/executor/policy_batch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace vantrel_daemon_executor::policy_batch {
namespace {

using Set = std::set<std::string>;

Set live_of(const Staged<Set>& s) {
  return s.read_live([](const Set& v) { return v; });
}

TEST(PolicyBatch, ClearOutsideABatchEmptiesTheLiveCopyAtOnce) {
  Staged<Set> s(Set{"a"});
  s.clear();
  EXPECT_TRUE(live_of(s).empty());
  EXPECT_FALSE(s.has_staged());
}

TEST(PolicyBatch, ABatchRebuildsInTheStagedCopyAndCommitsOnceAtClose) {
  Staged<Set> s(Set{"old"});
  std::vector<Set> seen_by_push;
  {
    auto batch = IssueBatch::open();
    ASSERT_TRUE(batch.owns_batch());
    s.clear();
    s.update([](Set& v) { v.insert("x"); });
    s.clear();  // a second clear registers no second commit
    s.update([](Set& v) { v.insert("new"); });
    // The deferred push registered after the commit still reads the committed value.
    on_close([&] { seen_by_push.push_back(live_of(s)); });
    EXPECT_EQ(live_of(s), Set{"old"});  // readers still see the old value
    EXPECT_EQ(s.view([](const Set& v) { return v; }), Set{"new"});
  }
  EXPECT_EQ(live_of(s), Set{"new"});
  ASSERT_EQ(seen_by_push.size(), 1u);
  EXPECT_EQ(seen_by_push[0], Set{"new"});
  EXPECT_FALSE(batch_open());
  EXPECT_FALSE(current_gate().has_value());
}

TEST(PolicyBatch, AnUpdateWithoutClearChangesTheLiveCopyAtOnce) {
  Staged<Set> s(Set{});
  auto batch = IssueBatch::open();
  s.update([](Set& v) { v.insert("now"); });
  EXPECT_EQ(live_of(s), Set{"now"});
}

TEST(PolicyBatch, NestedBatchesHaveNoEffectAndCallbacksRunOnce) {
  int runs = 0;
  {
    auto outer = IssueBatch::open();
    {
      auto inner = IssueBatch::open();
      EXPECT_FALSE(inner.owns_batch());
      on_close([&] { ++runs; });
    }
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(batch_open());
  }
  EXPECT_EQ(runs, 1);
}

TEST(PolicyBatch, OnCloseWithoutABatchRunsBeforeReturning) {
  int runs = 0;
  on_close([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(PolicyBatch, WorkInCallbacksIsNotDeferredAgain) {
  int inner_runs = 0;
  {
    auto batch = IssueBatch::open();
    on_close([&] { on_close([&] { ++inner_runs; }); });
  }
  EXPECT_EQ(inner_runs, 1);
}

TEST(PolicyBatch, BatchesAreThreadLocal) {
  auto batch = IssueBatch::open();
  bool other_thread_saw_batch = true;
  int ran = 0;
  std::thread([&] {
    other_thread_saw_batch = batch_open();
    on_close([&] { ++ran; });
  }).join();
  EXPECT_FALSE(other_thread_saw_batch);
  EXPECT_EQ(ran, 1);
}

TEST(PolicyBatch, GateWaitersProceedOnlyAfterTheBatchCloses) {
  asio::io_context io;
  std::atomic<int> done{0};
  std::optional<IssueBatch> batch(IssueBatch::open());
  auto gate = current_gate();
  ASSERT_TRUE(gate.has_value());
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [g = *gate, &done]() -> asio::awaitable<void> {
          co_await g.closed();
          ++done;
        },
        asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(done.load(), 0);
  batch.reset();
  io.run_for(std::chrono::milliseconds(50));
  io.restart();
  EXPECT_EQ(done.load(), 3);
  // A gate whose batch already closed completes at once.
  asio::co_spawn(
      io,
      [g = *gate, &done]() -> asio::awaitable<void> {
        co_await g.closed();
        ++done;
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 4);
}

TEST(PolicyBatch, AMovedHandleClosesOnce) {
  int runs = 0;
  {
    auto a = IssueBatch::open();
    on_close([&] { ++runs; });
    IssueBatch b = std::move(a);
    EXPECT_TRUE(batch_open());
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(batch_open());
}

}  // namespace
}  // namespace vantrel_daemon_executor::policy_batch
