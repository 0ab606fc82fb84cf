#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/runtime/async_mutex.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/post.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/timer.h"
#include "shared/runtime/watch.h"

namespace vantrel_runtime {
namespace {

using namespace std::chrono_literals;

// Polls `pred` until it holds or a generous real-time limit passes (only to sequence threads;
// nothing here measures time).
template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class Substrate : public ::testing::Test {
 protected:
  Runtime rt{{.name = "test", .worker_threads = 4, .blocking_threads = 2}};
};

// Records how a task's wait ended.
struct Outcome {
  std::atomic<bool> aborted{false};
  std::atomic<bool> passed_wait{false};
};

asio::awaitable<void> record(Outcome& out, asio::awaitable<void> wait) {
  try {
    co_await std::move(wait);
    out.passed_wait = true;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) out.aborted = true;
    throw;
  }
}

TEST_F(Substrate, AbortEndsEveryKindOfWait) {
  TaskSet tasks(rt.executor());
  FakeClock clock;
  Notify notify;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  auto [tx2, rx2] = make_channel<int>(1);
  BroadcastSender<int> bus(4);
  auto sub = bus.subscribe();
  Watch<int> watch(0);
  auto watcher = watch.subscribe();

  std::vector<std::unique_ptr<Outcome>> outcomes;
  auto add = [&](std::string name, asio::awaitable<void> wait) {
    outcomes.push_back(std::make_unique<Outcome>());
    tasks.spawn(std::move(name), record(*outcomes.back(), std::move(wait)));
  };
  add("timer", sleep_for(1h));
  add("fake-clock", [](FakeClock& c) -> asio::awaitable<void> { co_await c.sleep_for(1h); }(clock));
  add("notify", [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(notify));
  add("mutex", [](AsyncMutex& m) -> asio::awaitable<void> { co_await m.lock(); }(mutex));
  add("send", [](ChannelSender<int>& t) -> asio::awaitable<void> { co_await t.send(2); }(tx));
  add("receive", [](ChannelReceiver<int>& r) -> asio::awaitable<void> { co_await r.receive(); }(rx2));
  add("broadcast", [](BroadcastReceiver<int>& r) -> asio::awaitable<void> { co_await r.receive(); }(sub));
  add("watch", [](WatchReceiver<int>& w) -> asio::awaitable<void> { co_await w.changed(); }(watcher));
  // Busy on the blocking pool when aborted: it must end at the co_await after the blocking call.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_started{false};
  add("blocking",
      [](Runtime& rt, std::shared_future<void> f, std::atomic<bool>& started) -> asio::awaitable<void> {
        auto job = [f, &started] {  // named: see the g++ 12 note in runtime.h
          started = true;
          f.wait();
        };
        co_await rt.spawn_blocking(std::move(job));
        co_await vantrel_runtime::post();
      }(rt, released, job_started));

  EXPECT_EQ(tasks.live_count(), 9u);
  // (A job not started yet when its task is aborted never starts: wait for it.)
  ASSERT_TRUE(eventually([&] {
    return clock.sleeper_count() == 1 && notify.waiter_count() == 1 && mutex.waiter_count() == 1 &&
           job_started;
  }));
  auto names = tasks.task_names();
  EXPECT_EQ(names.front(), "timer");
  EXPECT_EQ(names.back(), "blocking");

  tasks.abort_all();
  // All but the blocking task end at their current wait.
  ASSERT_TRUE(eventually([&] { return tasks.live_count() == 1; }));
  release.set_value();
  ASSERT_TRUE(tasks.wait_idle(10s));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i]->aborted) << names[i];
    EXPECT_FALSE(outcomes[i]->passed_wait) << names[i];
  }
  // Nothing was left parked, and the aborted lock waiter never took the mutex.
  EXPECT_EQ(notify.waiter_count(), 0u);
  EXPECT_EQ(clock.sleeper_count(), 0u);
  EXPECT_EQ(mutex.waiter_count(), 0u);
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(Substrate, TaskFailuresAreContainedAndJoinWaitsForAll) {
  TaskSet tasks(rt.executor());
  std::atomic<int> finished{0};
  tasks.spawn("throws", []() -> asio::awaitable<void> {
    co_await vantrel_runtime::post();
    throw std::runtime_error("boom");
  }());
  for (int i = 0; i < 20; ++i) {
    tasks.spawn("worker", [](std::atomic<int>& n) -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      ++n;
    }(finished));
  }
  rt.block_on([](TaskSet& t) -> asio::awaitable<void> { co_await t.join(); }(tasks));
  EXPECT_EQ(finished, 20);
  EXPECT_EQ(tasks.live_count(), 0u);
  EXPECT_FALSE(tasks.abort(1));
}

TEST_F(Substrate, BroadcastTellsASlowReaderHowFarItLagged) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    if (i < 9) {
      EXPECT_EQ(fast.try_receive().value(), i);
    }
  }
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, BroadcastError::Lagged);
  EXPECT_EQ(lag.error().skipped, 6u);
  // Then the oldest value still kept, in order.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_receive().value(), i);
  EXPECT_EQ(slow.try_receive().error().kind, BroadcastError::Empty);

  // A waiting receiver wakes on send; once every sender is gone it reads what is left, then Closed.
  auto waiter = std::async(std::launch::async, [&] { return rt.block_on(slow.receive()); });
  ASSERT_TRUE(eventually([&] { return waiter.wait_for(0s) == std::future_status::timeout; }));
  tx.send(10);
  EXPECT_EQ(waiter.get().value(), 10);
  EXPECT_EQ(fast.try_receive().value(), 9);
  { BroadcastSender<int> gone = std::move(tx); }
  EXPECT_EQ(fast.try_receive().value(), 10);
  EXPECT_EQ(rt.block_on(fast.receive()).error().kind, BroadcastError::Closed);
}

TEST_F(Substrate, IntervalDelaysMissedTicksInsteadOfBursting) {
  FakeClock clock;
  const SteadyTime t0 = clock.now_steady();
  Interval every(clock, 10s);
  auto [out_tx, out_rx] = make_channel<SteadyTime>(8);
  auto [go_tx, go_rx] = make_channel<int>(8);
  TaskSet tasks(rt.executor());
  tasks.spawn(
      "ticker",
      [](Interval& iv, ChannelSender<SteadyTime> out, ChannelReceiver<int>& go) -> asio::awaitable<void> {
        while (true) {
          out.try_send(co_await iv.tick());
          if (!co_await go.receive()) co_return;  // "busy" until the test lets it take the next tick
        }
      }(every, out_tx, go_rx));

  auto next_tick = [&] { return rt.block_on(out_rx.receive()).value() - t0; };
  EXPECT_EQ(next_tick(), 0s);  // the first tick is immediate
  go_tx.try_send(1);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_EQ(next_tick(), 10s);

  clock.advance(35s);  // the task is busy past the ticks due at 20 s, 30 s and 40 s
  go_tx.try_send(1);
  EXPECT_EQ(next_tick(), 20s);  // the missed tick fires at once, once
  go_tx.try_send(1);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);  // now 50 s: a burst would have ticked for 30 s already
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(out_rx.try_receive().has_value());
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(5s);  // 55 s: one period after the late tick
  EXPECT_EQ(next_tick(), 55s);

  go_tx.close();
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST_F(Substrate, AsyncMutexIsFifoAndSkipsAbortedWaiters) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  TaskSet tasks(rt.executor());
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto locker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await vantrel_runtime::post();  // held across a wait
    std::lock_guard l(order_mutex);
    order.push_back(name);
  };
  std::vector<TaskSet::TaskId> ids;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ids.push_back(tasks.spawn(name, locker(name)));
    ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == ids.size(); }));
  }
  EXPECT_FALSE(mutex.try_lock().has_value());  // no barging past the queue
  tasks.abort(ids[2]);
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 4; }));
  first.reset();
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(Substrate, ChannelClosesAndDrains) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Sent);
  EXPECT_EQ(tx.try_send(2), TrySendResult::Sent);
  int three = 3;
  EXPECT_EQ(tx.try_send(std::move(three)), TrySendResult::Full);
  auto blocked = std::async(std::launch::async, [&, tx = tx]() mutable { return rt.block_on(tx.send(3)); });
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  // Queued behind the first waiting sender; the channel closes before there is room for it.
  auto doomed = std::async(std::launch::async, [&, tx = tx]() mutable { return rt.block_on(tx.send(4)); });
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));
  EXPECT_EQ(rt.block_on(rx.receive()), 1);
  EXPECT_TRUE(blocked.get());  // admitted into the freed place
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_EQ(rx.waiting_senders(), 1u);
  EXPECT_EQ(doomed.wait_for(0s), std::future_status::timeout);
  rx.close();
  EXPECT_FALSE(doomed.get());
  EXPECT_EQ(tx.try_send(5), TrySendResult::Closed);
  EXPECT_FALSE(rt.block_on(tx.send(6)));
  EXPECT_EQ(rt.block_on(rx.receive()), 2);
  EXPECT_EQ(rt.block_on(rx.receive()), 3);
  EXPECT_EQ(rt.block_on(rx.receive()), std::nullopt);

  // The last sender going away closes it too, and a waiting receiver is released.
  auto [tx2, rx2] = make_channel<std::string>(1);
  auto waiting = std::async(std::launch::async, [&] { return rt.block_on(rx2.receive()); });
  std::this_thread::sleep_for(5ms);
  {
    auto gone = std::move(tx2);
    auto copy = gone;
  }
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(Substrate, WatchSeesTheLatestValue) {
  Watch<int> watch(0);
  auto rx = watch.subscribe();
  EXPECT_FALSE(rx.has_changed());
  watch.send(1);
  watch.send(2);
  watch.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());

  auto waiter = std::async(std::launch::async, [&] {
    bool changed = rt.block_on(rx.changed());
    return changed ? rx.borrow() : -1;
  });
  std::this_thread::sleep_for(5ms);
  watch.send_if_modified([](int&) { return false; });  // no change: nobody wakes for it
  watch.send_if_modified([](int& v) {
    v = 4;
    return true;
  });
  EXPECT_EQ(waiter.get(), 4);
  watch.close();
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST_F(Substrate, NotifyWakesOnlyCurrentWaiters) {
  Notify notify;
  TaskSet tasks(rt.executor());
  std::atomic<int> woken{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await notify.wait();
    ++woken;
  };
  notify.notify_waiters();  // nobody waits: stores nothing
  tasks.spawn("w1", waiter());
  tasks.spawn("w2", waiter());
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 2; }));
  notify.notify_waiters();
  ASSERT_TRUE(eventually([&] { return woken == 2; }));
  tasks.spawn("late", waiter());
  ASSERT_TRUE(eventually([&] { return notify.waiter_count() == 1; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woken, 2);  // the earlier notification was not kept for it
  notify.notify_one();
  ASSERT_TRUE(eventually([&] { return woken == 3; }));

  // notify_one with nobody waiting keeps one permit (not two).
  notify.notify_one();
  notify.notify_one();
  tasks.spawn("permit", waiter());
  tasks.spawn("no-permit", waiter());
  ASSERT_TRUE(eventually([&] { return woken == 4 && notify.waiter_count() == 1; }));
  tasks.abort_all();
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST_F(Substrate, BlockingPoolRunsOffTheWorkersAndCarriesResults) {
  std::string caller_thread;
  auto result = rt.block_on([](Runtime& rt, std::string& name) -> asio::awaitable<int> {
    int v = co_await rt.spawn_blocking([&name] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      return 41;
    });
    co_return v + 1;
  }(rt, caller_thread));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(caller_thread.rfind("test-b", 0), 0u) << caller_thread;

  EXPECT_THROW(rt.block_on([](Runtime& rt) -> asio::awaitable<void> {
    co_await rt.spawn_blocking([]() -> void { throw std::runtime_error("disk"); });
  }(rt)),
               std::runtime_error);

  Runtime long_name({.name = "a-very-long-runtime-name", .worker_threads = 1, .blocking_threads = 1});
  std::string worker = long_name.block_on([]() -> asio::awaitable<std::string> {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  EXPECT_EQ(worker, "a-very-long-w0");
}

TEST_F(Substrate, TimeoutCancelsTheSlowOperation) {
  FakeClock clock;
  Notify never;
  auto timed = std::async(std::launch::async, [&] {
    return rt.block_on(with_timeout(clock, 5s, [](Notify& n) -> asio::awaitable<int> {
      co_await n.wait();
      co_return 1;
    }(never)));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
  clock.advance(5s);
  EXPECT_EQ(timed.get(), std::nullopt);
  EXPECT_EQ(never.waiter_count(), 0u);

  auto quick = rt.block_on(with_timeout(clock, 5s, []() -> asio::awaitable<int> { co_return 7; }()));
  EXPECT_EQ(quick, 7);
}

TEST(RandomSources, FakeIsDeterministicAndScriptable) {
  FakeRandom a(7), b(7);
  std::uint8_t x[16], y[16];
  a.fill_bytes(x);
  b.fill_bytes(y);
  EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
  const std::uint8_t script[] = {1, 2, 3};
  a.push_bytes(script);
  std::uint8_t z[4];
  a.fill_bytes(z);
  EXPECT_EQ(z[0], 1);
  EXPECT_EQ(z[2], 3);
  for (int i = 0; i < 100; ++i) EXPECT_LT(a.uniform(3), 3u);

  SystemRandom sys;
  std::uint8_t big[64] = {};
  sys.fill_bytes(big);
  int nonzero = 0;
  for (auto v : big) nonzero += v != 0;
  EXPECT_GT(nonzero, 32);
}

TEST(RandomSources, UuidV4CarriesVersionAndVariantOverTheNextSixteenBytes) {
  FakeRandom all_ones, zeros;
  std::uint8_t ff[16], nil[16] = {};
  std::memset(ff, 0xff, sizeof ff);
  all_ones.push_bytes(ff);
  zeros.push_bytes(nil);
  EXPECT_EQ(random_uuid_v4(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(random_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace vantrel_runtime
