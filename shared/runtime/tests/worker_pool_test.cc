// Which worker takes up work posted to the runtime, that a burst still spreads over every worker,
// that I/O is watched while a handler runs long, and shutdown with idle workers.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shared/runtime/notify.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace vantrel_runtime {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(100us);
  }
  return pred();
}

// `expected` parties meet; each waits (for at most 10 s) until all have arrived.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= expected_; });
  }
  void arrive() {
    std::lock_guard lock(mutex_);
    if (++arrived_ >= expected_) cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

// The runtime as a tool makes it (nothing in the reactor: the worker that waits for I/O waits on
// asio's condition variable), or as the daemon makes it (a socket or timer in use, so that it
// waits in epoll).
struct Shaped {
  explicit Shaped(bool reactor, std::size_t workers)
      : rt({.name = "pool", .worker_threads = workers, .blocking_threads = 1}) {
    if (reactor) {
      idle.emplace(rt.executor());
      idle->expires_after(24h);
      idle->async_wait([](std::error_code) {});
    }
  }
  ~Shaped() {
    if (idle) idle->cancel();
    rt.shutdown();
  }
  Runtime rt;
  std::optional<asio::steady_timer> idle;
};

class WorkerPool : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Shapes, WorkerPool, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReactorInUse" : "NoReactor"; });

// A completion posted from a thread outside the runtime (as gRPC's callbacks post) resumes its
// coroutine on the worker that ran it last, the most recently idle one, not on a cold one.
TEST_P(WorkerPool, AForeignWakeResumesTheCoroutineOnTheWorkerThatRanItLast) {
  constexpr int kRounds = 30;
  Shaped shaped(GetParam(), 4);
  Runtime& rt = shaped.rt;
  Notify notify;
  std::vector<std::thread::id> ran;
  std::atomic<int> waits{0};
  TaskSet tasks(rt.executor());
  tasks.spawn(
      "hops",
      [](Notify& n, std::vector<std::thread::id>& ran, std::atomic<int>& waits) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          ran.push_back(std::this_thread::get_id());
          waits.store(i + 1);
          co_await n.wait();
        }
        ran.push_back(std::this_thread::get_id());
      }(notify, ran, waits));
  for (int i = 1; i <= kRounds; ++i) {
    // Every worker but the one watching the reactor is parked: the coroutine's the latest of them.
    ASSERT_TRUE(eventually([&] {
      return waits.load() == i && notify.waiter_count() == 1 && rt.idle_workers() == 3;
    })) << "round "
        << i;
    std::thread([&] { notify.notify_one(); }).join();
  }
  ASSERT_TRUE(tasks.wait_idle(10s));
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kRounds + 1));
  // From the first wake on (the spawn itself passes through two workers, and the one that parked
  // last may be either).
  int moved = 0;
  for (std::size_t i = 2; i < ran.size(); ++i) moved += ran[i] != ran[i - 1] ? 1 : 0;
  EXPECT_EQ(moved, 0) << "resumptions that ran on another worker than the step before";
}

// N handlers that each block until all N run at once: with N workers, a burst posted from
// several foreign threads, or from a worker, is spread over all of them (the one watching the
// reactor included), not run one after another.
TEST_P(WorkerPool, ABurstRunsOnEveryWorkerAtOnce) {
  constexpr int kWorkers = 4;
  Shaped shaped(GetParam(), kWorkers);
  Runtime& rt = shaped.rt;
  ASSERT_TRUE(eventually([&] { return rt.idle_workers() == kWorkers - 1; }));
  for (const bool from_worker : {false, true}) {
    SCOPED_TRACE(from_worker ? "posted from a worker" : "posted from two foreign threads");
    auto meeting = std::make_shared<Meeting>(kWorkers);
    auto met = std::make_shared<std::atomic<int>>(0);
    auto job = [meeting, met] {
      if (meeting->arrive_and_wait()) met->fetch_add(1);
    };
    if (from_worker) {
      asio::post(rt.executor(), [ex = rt.executor(), job] {
        for (int i = 0; i < kWorkers; ++i) asio::post(ex, job);
      });
    } else {
      std::thread a([&] {
        for (int i = 0; i < kWorkers / 2; ++i) asio::post(rt.executor(), job);
      });
      std::thread b([&] {
        for (int i = 0; i < kWorkers / 2; ++i) asio::post(rt.executor(), job);
      });
      a.join();
      b.join();
    }
    ASSERT_TRUE(eventually([&] { return met->load() == kWorkers; })) << met->load() << " of " << kWorkers;
    ASSERT_TRUE(eventually([&] { return rt.idle_workers() == kWorkers - 1; }));
  }
}

// The worker that takes an I/O completion hands the reactor on before running it: while that
// handler blocks, a later timer still fires and posted work still runs, on the other worker.
TEST(WorkerPoolReactor, ALongIoHandlerLeavesTheReactorWatched) {
  Shaped shaped(true, 2);
  Runtime& rt = shaped.rt;
  ASSERT_TRUE(eventually([&] { return rt.idle_workers() == 1; }));
  Meeting meeting(3);
  std::atomic<bool> long_handler_saw_both{false};
  asio::steady_timer first(rt.executor()), second(rt.executor());
  first.expires_after(0ms);
  first.async_wait([&](std::error_code) { long_handler_saw_both = meeting.arrive_and_wait(); });
  second.expires_after(20ms);
  second.async_wait([&](std::error_code) { meeting.arrive(); });
  std::thread([&] {
    std::this_thread::sleep_for(40ms);
    asio::post(rt.executor(), [&] { meeting.arrive(); });
  }).join();
  ASSERT_TRUE(eventually([&] { return long_handler_saw_both.load(); }));
}

// Work that keeps every worker busy (here a handler that posts itself again and again) does not
// keep timers and sockets out: the reactor is polled in turn.
TEST(WorkerPoolReactor, ASelfPostingHandlerDoesNotStarveTheReactor) {
  Shaped shaped(true, 1);
  Runtime& rt = shaped.rt;
  struct Spin {
    asio::any_io_executor ex;
    std::atomic<bool> fired{false};
    std::atomic<int> turns{0};
    std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + 10s;
    std::promise<void> done;
    void turn(std::shared_ptr<Spin> self) {
      ++turns;
      if (fired.load() || std::chrono::steady_clock::now() > give_up) {
        done.set_value();
        return;
      }
      std::this_thread::sleep_for(50us);
      asio::post(ex, [self] { self->turn(self); });
    }
  };
  auto spin = std::make_shared<Spin>();
  spin->ex = rt.executor();
  auto finished = spin->done.get_future();
  asio::steady_timer timer(rt.executor());
  timer.expires_after(5ms);
  timer.async_wait([spin](std::error_code) { spin->fired = true; });
  asio::post(rt.executor(), [spin] { spin->turn(spin); });
  finished.wait();
  EXPECT_TRUE(spin->fired.load()) << "the timer never fired in " << spin->turns.load() << " turns";
}

// Shutdown with every worker parked (and one in the reactor) ends; work posted after it never
// runs, and what it holds is released with the runtime.
TEST_P(WorkerPool, ShutdownWithParkedWorkersEndsAndDropsLaterWork) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watched = token;
  std::atomic<bool> ran{false};
  {
    Shaped shaped(GetParam(), 8);
    ASSERT_TRUE(eventually([&] { return shaped.rt.idle_workers() == 7; }));
    shaped.rt.shutdown();
    EXPECT_TRUE(shaped.rt.is_shut_down());
    asio::post(shaped.rt.executor(), [token = std::move(token), &ran] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vantrel_runtime
