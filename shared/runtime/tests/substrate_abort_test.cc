// The substrate's promises at the edges: an abort seen by the very next wait, wakes that race with
// an abort or a time-out given back instead of lost, and FakeClock behaving as real time would.
//
// Most cases run on a runtime with a single worker thread that the test can hold, so that an
// abort's cancellation and a wake are both queued before either runs: the order in which they
// then run is fixed, and the race is reproduced every time.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/runtime/async_mutex.h"
#include "shared/runtime/broadcast.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/post.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"
#include "shared/runtime/timer.h"
#include "shared/runtime/watch.h"

namespace vantrel_runtime {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Keeps the runtime's only worker busy until released: whatever is posted meanwhile runs
// afterwards, in the order it was posted.
class WorkerHold {
 public:
  explicit WorkerHold(Runtime& rt) {
    auto held = held_.get_future();
    asio::post(rt.executor(), [this, go = release_.get_future().share()] {
      held_.set_value();
      go.wait();
    });
    held.wait();
  }
  ~WorkerHold() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  bool released_ = false;
};

// The resources a case plays with; every case uses some of them.
struct Resources {
  Notify notify;
  AsyncMutex mutex;
  std::pair<ChannelSender<int>, ChannelReceiver<int>> channel = make_channel<int>(4);
  BroadcastSender<int> bus{8};
  BroadcastReceiver<int> listener = bus.subscribe();
  Watch<int> watch{0};
  WatchReceiver<int> watcher = watch.subscribe();
  FakeClock clock;
  std::atomic<bool> job_ran{false};
};

struct Outcome {
  std::atomic<bool> started{false};
  std::atomic<bool> go{false};
  std::atomic<bool> passed{false};
  std::atomic<bool> aborted{false};
};

using Wait = std::function<asio::awaitable<void>(Resources&, Runtime&)>;

// Starts, spins (busy between waits) until `go`, then waits once.
asio::awaitable<void> busy_then_wait(Outcome& out, Resources& res, Runtime& rt, Wait wait) {
  out.started = true;
  while (!out.go) std::this_thread::yield();
  try {
    co_await wait(res, rt);
    out.passed = true;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) out.aborted = true;
    throw;
  }
}

asio::awaitable<void> wait_once(Outcome& out, Resources& res, Runtime& rt, Wait wait) {
  out.started = true;
  try {
    co_await wait(res, rt);
    out.passed = true;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) out.aborted = true;
    throw;
  }
}

class SubstrateEdges : public ::testing::Test {
 protected:
  Runtime rt{{.name = "edge", .worker_threads = 1, .blocking_threads = 1}};
};

// A wait that could complete at once, begun after abort() returned, ends with operation_aborted
// and takes nothing.
TEST_F(SubstrateEdges, AbortTakesEffectForTheNextWaitEvenWhenItCouldCompleteAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Resources&)> prepare;
    Wait wait;
    std::function<void(Resources&, Runtime&)> check;  // what was there is still there
  };
  const std::vector<Case> cases = {
      {"stored notify permit", [](Resources& r) { r.notify.notify_one(); },
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.notify.wait(); },
       [](Resources& r, Runtime& rt) {
         SystemClock real;
         EXPECT_TRUE(rt.block_on(with_timeout(real, 5s, r.notify.wait()))) << "the permit was consumed";
       }},
      {"queued channel value",
       [](Resources& r) { ASSERT_EQ(r.channel.first.try_send(7), TrySendResult::Sent); },
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.channel.second.receive(); },
       [](Resources& r, Runtime&) { EXPECT_EQ(r.channel.second.try_receive(), 7); }},
      {"free mutex", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> {
         auto guard = co_await r.mutex.lock();
         co_await vantrel_runtime::post();
       },
       [](Resources& r, Runtime&) { EXPECT_FALSE(r.mutex.is_locked()); }},
      {"sent broadcast value", [](Resources& r) { r.bus.send(5); },
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.listener.receive(); },
       [](Resources& r, Runtime&) { EXPECT_EQ(r.listener.try_receive().value_or(-1), 5); }},
      {"changed watch", [](Resources& r) { r.watch.send(3); },
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.watcher.changed(); },
       [](Resources& r, Runtime&) { EXPECT_TRUE(r.watcher.has_changed()); }},
      {"due fake-clock sleep", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.clock.sleep_for(0s); },
       [](Resources&, Runtime&) {}},
      {"due real sleep", [](Resources&) {},
       [](Resources&, Runtime&) -> asio::awaitable<void> { co_await sleep_for(0s); },
       [](Resources&, Runtime&) {}},
      {"blocking job", [](Resources&) {},
       [](Resources& r, Runtime& rt) -> asio::awaitable<void> {
         auto job = [&r] { r.job_ran = true; };
         co_await rt.spawn_blocking(std::move(job));
       },
       [](Resources& r, Runtime&) { EXPECT_FALSE(r.job_ran) << "the job ran for an aborted task"; }},
      {"post to its own executor", [](Resources&) {},
       [](Resources&, Runtime&) -> asio::awaitable<void> { co_await vantrel_runtime::post(); },
       [](Resources&, Runtime&) {}},
      {"post to another executor", [](Resources&) {},
       [](Resources&, Runtime& rt) -> asio::awaitable<void> {
         co_await vantrel_runtime::post(rt.blocking_executor());
       },
       [](Resources&, Runtime&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resources res;
    c.prepare(res);
    Outcome out;
    TaskSet tasks(rt.executor());
    auto id = tasks.spawn(c.name, busy_then_wait(out, res, rt, c.wait));
    ASSERT_TRUE(eventually([&] { return out.started.load(); }));
    tasks.abort(id);  // the task is running: the cancellation itself waits behind it
    out.go = true;
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_FALSE(out.passed);
    EXPECT_TRUE(out.aborted);
    c.check(res, rt);
  }
}

TEST_F(SubstrateEdges, TaskAbortedBeforeItStartsEndsAtItsFirstWait) {
  Resources res;
  res.notify.notify_one();
  Outcome out;
  TaskSet tasks(rt.executor());
  {
    WorkerHold hold(rt);
    auto id = tasks.spawn(
        "late", wait_once(out, res, rt,
                          [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.notify.wait(); }));
    tasks.abort(id);
  }
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_FALSE(out.passed);
  EXPECT_TRUE(out.aborted);
  SystemClock real;
  EXPECT_TRUE(rt.block_on(with_timeout(real, 5s, res.notify.wait()))) << "the permit was consumed";
}

TEST_F(SubstrateEdges, TaskAbortedBeforeItStartsEndsAtAFirstPost) {
  Outcome out;
  Resources res;
  TaskSet tasks(rt.executor());
  {
    WorkerHold hold(rt);
    auto id = tasks.spawn("late", wait_once(out, res, rt, [](Resources&, Runtime&) -> asio::awaitable<void> {
                            co_await vantrel_runtime::post();
                          }));
    tasks.abort(id);
  }
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_FALSE(out.passed);
  EXPECT_TRUE(out.aborted);
}

// Aborted while its post is queued elsewhere: it ends where it resumes, and what follows never runs.
TEST_F(SubstrateEdges, TaskAbortedInsideAPostEndsWhereItResumes) {
  Outcome out;
  Resources res;
  TaskSet tasks(rt.executor());
  std::promise<void> release;
  std::promise<void> held;
  asio::post(rt.blocking_executor(), [&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  auto id = tasks.spawn("hop", wait_once(out, res, rt, [](Resources&, Runtime& rt) -> asio::awaitable<void> {
                          co_await vantrel_runtime::post(rt.blocking_executor());
                        }));
  ASSERT_TRUE(eventually([&] { return out.started.load(); }));
  tasks.abort(id);
  release.set_value();
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_FALSE(out.passed);
  EXPECT_TRUE(out.aborted);
}

// A parked task woken after abort() returned, before the cancellation reached it: the wake goes
// back where it came from.
TEST_F(SubstrateEdges, WakeThatReachesAnAbortedTaskIsGivenBack) {
  struct Case {
    const char* name;
    std::function<void(Resources&)> before;  // runs before the task parks
    Wait wait;
    std::function<std::size_t(Resources&)> parked;
    std::function<void(Resources&)> wake;
    std::function<void(Resources&, Runtime&)> check;
  };
  std::optional<AsyncMutex::Guard> held;
  const std::vector<Case> cases = {
      {"notify_one", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.notify.wait(); },
       [](Resources& r) { return r.notify.waiter_count(); }, [](Resources& r) { r.notify.notify_one(); },
       [](Resources& r, Runtime& rt) {
         SystemClock real;
         EXPECT_TRUE(rt.block_on(with_timeout(real, 5s, r.notify.wait()))) << "the permit was lost";
       }},
      {"channel value", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.channel.second.receive(); },
       [](Resources&) -> std::size_t { return 1; },
       [](Resources& r) { ASSERT_EQ(r.channel.first.try_send(9), TrySendResult::Sent); },
       [](Resources& r, Runtime&) { EXPECT_EQ(r.channel.second.try_receive(), 9) << "the value was lost"; }},
      {"mutex ownership", [&held](Resources& r) { held = r.mutex.try_lock(); },
       [](Resources& r, Runtime&) -> asio::awaitable<void> {
         auto guard = co_await r.mutex.lock();
         co_await vantrel_runtime::post();
       },
       [](Resources& r) { return r.mutex.waiter_count(); }, [&held](Resources&) { held.reset(); },
       [](Resources& r, Runtime&) { EXPECT_FALSE(r.mutex.is_locked()); }},
      {"broadcast value", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.listener.receive(); },
       [](Resources&) -> std::size_t { return 1; }, [](Resources& r) { r.bus.send(4); },
       [](Resources& r, Runtime&) { EXPECT_EQ(r.listener.try_receive().value_or(-1), 4) << "skipped"; }},
      {"watch change", [](Resources&) {},
       [](Resources& r, Runtime&) -> asio::awaitable<void> { co_await r.watcher.changed(); },
       [](Resources&) -> std::size_t { return 1; }, [](Resources& r) { r.watch.send(8); },
       [](Resources& r, Runtime&) { EXPECT_TRUE(r.watcher.has_changed()) << "marked seen"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resources res;
    c.before(res);
    Outcome out;
    TaskSet tasks(rt.executor());
    auto id = tasks.spawn(c.name, wait_once(out, res, rt, c.wait));
    ASSERT_TRUE(eventually([&] { return out.started && c.parked(res) == 1; }));
    std::this_thread::sleep_for(2ms);  // parked for good (channel, broadcast and watch have no count)
    {
      WorkerHold hold(rt);
      tasks.abort(id);
      c.wake(res);
    }
    ASSERT_TRUE(tasks.wait_idle(10s));
    EXPECT_FALSE(out.passed);
    EXPECT_TRUE(out.aborted);
    c.check(res, rt);
  }
}

TEST_F(SubstrateEdges, ShutdownNotificationDoesNotRunAbortedLoopsOnceMore) {
  Notify wake;
  std::atomic<int> rounds{0};
  TaskSet tasks(rt.executor());
  for (int i = 0; i < 3; ++i) {
    tasks.spawn("loop", [](Notify& n, std::atomic<int>& rounds) -> asio::awaitable<void> {
      while (true) {
        co_await n.wait();
        ++rounds;
      }
    }(wake, rounds));
  }
  ASSERT_TRUE(eventually([&] { return wake.waiter_count() == 3; }));
  {
    WorkerHold hold(rt);
    tasks.abort_all();
    wake.notify_waiters();
  }
  ASSERT_TRUE(tasks.wait_idle(10s));
  EXPECT_EQ(rounds, 0);
}

// The time-out fires, then the operation is woken before its cancellation reaches it: what it was
// woken for is either returned or still there, never lost.
TEST_F(SubstrateEdges, WakeJustAfterATimeoutIsNotLost) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<int>>(Resources&)> timed;
    std::function<void(Resources&)> wake;
    std::function<bool(Resources&, Runtime&)> still_there;
  };
  const std::vector<Case> cases = {
      {"channel value",
       [](Resources& r) {
         return with_timeout(r.clock, 5s, [](ChannelReceiver<int>& rx) -> asio::awaitable<int> {
           auto v = co_await rx.receive();
           co_return v.value_or(-1);
         }(r.channel.second));
       },
       [](Resources& r) { ASSERT_EQ(r.channel.first.try_send(6), TrySendResult::Sent); },
       [](Resources& r, Runtime&) { return r.channel.second.try_receive() == 6; }},
      {"notify_one",
       [](Resources& r) {
         return with_timeout(r.clock, 5s, [](Notify& n) -> asio::awaitable<int> {
           co_await n.wait();
           co_return 1;
         }(r.notify));
       },
       [](Resources& r) { r.notify.notify_one(); },
       [](Resources& r, Runtime& rt) {
         SystemClock real;  // stored again as the permit: the next wait passes at once
         return rt.block_on(with_timeout(real, 500ms, r.notify.wait()));
       }},
      {"broadcast value",
       [](Resources& r) {
         return with_timeout(r.clock, 5s, [](BroadcastReceiver<int>& rx) -> asio::awaitable<int> {
           auto v = co_await rx.receive();
           co_return v.value_or(-1);
         }(r.listener));
       },
       [](Resources& r) { r.bus.send(2); },
       [](Resources& r, Runtime&) { return r.listener.try_receive().value_or(-1) == 2; }},
      {"watch change",
       [](Resources& r) {
         return with_timeout(r.clock, 5s, [](WatchReceiver<int>& rx) -> asio::awaitable<int> {
           co_await rx.changed();
           co_return 1;
         }(r.watcher));
       },
       [](Resources& r) { r.watch.send(1); }, [](Resources& r, Runtime&) { return r.watcher.has_changed(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resources res;
    auto result = std::make_shared<std::promise<std::optional<int>>>();
    auto got = result->get_future();
    TaskSet tasks(rt.executor());
    tasks.spawn(c.name,
                [](Resources& r, const Case& c, std::shared_ptr<std::promise<std::optional<int>>> out)
                    -> asio::awaitable<void> { out->set_value(co_await c.timed(r)); }(res, c, result));
    ASSERT_TRUE(res.clock.wait_for_sleepers(1));
    std::this_thread::sleep_for(2ms);  // the operation is parked too
    std::future<void> advanced;
    {
      WorkerHold hold(rt);
      advanced = std::async(std::launch::async, [&] { res.clock.advance(5s); });
      ASSERT_TRUE(eventually([&] { return res.clock.sleeper_count() == 0; }));  // the time-out fired
      c.wake(res);
    }
    advanced.get();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    auto value = got.get();
    EXPECT_TRUE(value.has_value() || c.still_there(res, rt)) << "the wake was lost";
    ASSERT_TRUE(tasks.wait_idle(10s));
  }
}

TEST_F(SubstrateEdges, AbortedTimeoutThrowsOperationAborted) {
  FakeClock clock;
  Notify never;
  std::promise<std::string> caught;
  auto what = caught.get_future();
  TaskSet tasks(rt.executor());
  auto id = tasks.spawn(
      "timed", [](FakeClock& c, Notify& n, std::promise<std::string>& out) -> asio::awaitable<void> {
        try {
          co_await with_timeout(c, 1h, n.wait());
          out.set_value("finished");
        } catch (const std::system_error& e) {
          out.set_value(e.code() == asio::error::operation_aborted ? "operation_aborted" : e.what());
        } catch (const std::exception& e) {
          out.set_value(std::string("other: ") + e.what());
        }
      }(clock, never, caught));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
  tasks.abort(id);
  ASSERT_EQ(what.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(what.get(), "operation_aborted");
  ASSERT_TRUE(tasks.wait_idle(10s));
}

// A task whose abort ends both waits of an `a || b` is reported as aborted, not as failed: asio
// gathers the two operation_aborted errors into one exception of its own.
TEST_F(SubstrateEdges, AbortOfATaskWaitingOnEitherOfTwoWaitsIsReportedAsAnAbort) {
  using namespace asio::experimental::awaitable_operators;
  std::mutex m;
  std::vector<std::pair<std::string, bool>> ends;
  set_task_end_hook([&](const TaskEnd& end) {
    std::lock_guard lock(m);
    ends.emplace_back(std::string(end.task), end.aborted);
  });
  Notify first, second;
  {
    TaskSet tasks(rt.executor());
    auto id = tasks.spawn("either", [](Notify& a, Notify& b) -> asio::awaitable<void> {
      co_await (a.wait() || b.wait());
    }(first, second));
    ASSERT_TRUE(eventually([&] { return first.waiter_count() == 1 && second.waiter_count() == 1; }));
    tasks.abort(id);
    ASSERT_TRUE(tasks.wait_idle(10s));
  }
  set_task_end_hook({});
  std::lock_guard lock(m);
  EXPECT_EQ(ends, (std::vector<std::pair<std::string, bool>>{{"either", true}}));
}

TEST(FakeClockTime, SmallStepsAddUpOnBothClocks) {
  FakeClock clock(1'000'000);
  const auto t0 = clock.now_steady();
  for (int i = 0; i < 10; ++i) clock.advance(500us);
  EXPECT_EQ(clock.now_steady() - t0, 5ms);
  EXPECT_EQ(clock.now_unix_ms(), 1'000'005);
  clock.advance(999us);
  EXPECT_EQ(clock.now_unix_ms(), 1'000'005);  // 5.999 ms: not a whole millisecond more yet
  clock.advance(1us);
  EXPECT_EQ(clock.now_unix_ms(), 1'000'006);
}

TEST_F(SubstrateEdges, OneAdvanceWakesSleepersInDeadlineOrderAtTheirOwnDeadlines) {
  Runtime wide({.name = "order", .worker_threads = 4, .blocking_threads = 1});
  FakeClock clock;
  const auto t0 = clock.now_steady();
  std::mutex m;
  std::vector<std::pair<std::string, SteadyDuration>> woke;
  TaskSet tasks(wide.executor());
  const std::vector<std::pair<std::string, SteadyDuration>> sleepers = {
      {"A", 30s}, {"B", 10s}, {"C", 20s}, {"D", 10s}};
  for (std::size_t i = 0; i < sleepers.size(); ++i) {
    tasks.spawn(sleepers[i].first,
                [](FakeClock& c, std::string name, SteadyDuration d, SteadyTime t0, std::mutex& m,
                   auto& woke) -> asio::awaitable<void> {
                  co_await c.sleep_for(d);
                  std::lock_guard l(m);
                  woke.emplace_back(name, c.now_steady() - t0);
                }(clock, sleepers[i].first, sleepers[i].second, t0, m, woke));
    ASSERT_TRUE(clock.wait_for_sleepers(i + 1));
  }
  clock.advance(30s);
  ASSERT_TRUE(tasks.wait_idle(10s));
  const std::vector<std::pair<std::string, SteadyDuration>> expected = {
      {"B", 10s}, {"D", 10s}, {"C", 20s}, {"A", 30s}};
  EXPECT_EQ(woke, expected);
  EXPECT_EQ(clock.now_steady() - t0, 30s);
}

TEST(SubstrateLifetimeDeathTest, PrimitiveOutlivingItsRuntimeWithAParkedWaiterIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto notify = std::make_unique<Notify>();
        {
          Runtime rt({.name = "short", .worker_threads = 1, .blocking_threads = 1});
          asio::co_spawn(
              asio::make_strand(rt.executor()),
              [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(*notify), asio::detached);
          while (notify->waiter_count() == 0) std::this_thread::sleep_for(1ms);
        }
        notify.reset();
      },
      "destroy such primitives before their Runtime");
}

// A set destroyed without waiting posts its aborts to the tasks' strands; a Runtime shut down right
// after must let them land, or a task parked in a primitive that only its own frame keeps (so that
// nothing else ever ends the wait) stays parked past its Runtime.
TEST(SubstrateLifetime, ARuntimeStoppedRightAfterItsTaskSetLetsTheAbortsLand) {
  for (int round = 0; round < 200; ++round) {
    std::weak_ptr<Notify> watched;
    {
      Runtime rt({.name = "landing", .worker_threads = 2, .blocking_threads = 1});
      auto tasks = std::make_unique<TaskSet>(rt.executor());
      auto notify = std::make_shared<Notify>();
      watched = notify;
      tasks->spawn("parked",
                   [](std::shared_ptr<Notify> n) -> asio::awaitable<void> { co_await n->wait(); }(notify));
      while (notify->waiter_count() == 0) std::this_thread::sleep_for(100us);
      notify.reset();  // the waiting frame holds the last reference
      tasks.reset();
      // A wait still parked here aborts the process (debug builds) when the Runtime goes.
    }
    // The wait was ended, so its frame went with the Runtime's queue at the latest.
    ASSERT_TRUE(watched.expired()) << "round " << round << ": the task still waits";
  }
}

TEST(RuntimeContracts, BlockOnAfterShutdownThrowsInsteadOfHanging) {
  Runtime rt({.name = "gone", .worker_threads = 1, .blocking_threads = 1});
  // From a blocking-pool thread, block_on runs its task on the workers.
  int from_pool = rt.block_on([](Runtime& rt) -> asio::awaitable<int> {
    auto job = [&rt] { return rt.block_on([]() -> asio::awaitable<int> { co_return 3; }()); };
    co_return co_await rt.spawn_blocking(std::move(job));
  }(rt));
  EXPECT_EQ(from_pool, 3);
  rt.shutdown();
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()), std::system_error);
}

}  // namespace
}  // namespace vantrel_runtime
