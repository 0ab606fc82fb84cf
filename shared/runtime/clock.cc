#include "shared/runtime/clock.h"

#include <asio/detail/thread_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "shared/runtime/detail/task_executor.h"
#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

asio::awaitable<void> Clock::sleep_for(SteadyDuration duration) {
  return sleep_until(now_steady() + duration);
}

std::int64_t SystemClock::now_unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SteadyTime SystemClock::now_steady() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  detail::throw_if_task_aborted();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  // A timer that was already due completes even when the abort came first.
  detail::throw_if_task_aborted();
}

struct FakeClock::State {
  struct Sleeper {
    SteadyTime deadline;
    detail::Completion<std::error_code> completion;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  SteadyDuration wall{};  // since the Unix epoch
  SteadyTime steady{std::chrono::hours(1000)};
  detail::WaitList<Sleeper> sleepers;

  // Under the lock: both clocks to `to`.
  void move_to(SteadyTime to) {
    wall += to - steady;
    steady = to;
  }
};

namespace {

// Released by the handlers of the sleepers woken in one step once they have all run.
struct WakeGroup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    done_cv.wait_for(lock, limit, [&] { return done; });
  }
};

// True on a thread that is running an asio context (a runtime worker or blocking thread).
bool inside_asio_context() {
  return asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

}  // namespace

FakeClock::FakeClock(std::int64_t unix_ms) : state_(std::make_shared<State>()) {
  state_->wall = std::chrono::milliseconds(unix_ms);
}

FakeClock::~FakeClock() {
  std::unique_lock lock(state_->mutex);
  auto all = state_->sleepers.take_all();
  lock.unlock();
  for (auto& s : all) s.completion.post_aborted();
}

std::int64_t FakeClock::now_unix_ms() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::floor<std::chrono::milliseconds>(state_->wall).count();
}

SteadyTime FakeClock::now_steady() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

// Not a coroutine: the initiation lambda must not be a temporary inside a co_await (g++ 12).
asio::awaitable<void> FakeClock::sleep_until(SteadyTime deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [state = state_, deadline](auto handler) {
        detail::wait_until(
            std::move(handler), state, [deadline](const State& s) { return deadline <= s.steady; },
            [](State & s) -> auto& { return s.sleepers; },
            [deadline](auto done) {
              return State::Sleeper{deadline, std::move(done)};
            },
            [](State& s) { s.changed.notify_all(); });
      },
      asio::use_awaitable);
}

void FakeClock::advance(SteadyDuration duration) {
  const bool wait_for_each_group = !inside_asio_context();
  std::unique_lock lock(state_->mutex);
  const SteadyTime target = state_->steady + duration;
  while (true) {
    std::optional<SteadyTime> next;
    state_->sleepers.for_each([&](const State::Sleeper& s) {
      if (s.deadline <= target && (!next || s.deadline < *next)) next = s.deadline;
    });
    if (!next) break;
    if (*next > state_->steady) state_->move_to(*next);
    const SteadyTime now = state_->steady;
    // Waiting, one sleeper at a time, so that equal deadlines resume in the order they began;
    // otherwise every sleeper due now, posted in that order.
    bool taken = false;
    auto due = state_->sleepers.take_if([&](const State::Sleeper& s) {
      if (s.deadline > now || (wait_for_each_group && taken)) return false;
      taken = true;
      return true;
    });
    lock.unlock();
    state_->changed.notify_all();
    auto group = std::make_shared<WakeGroup>();
    {
      std::shared_ptr<void> token(nullptr, [group](void*) {
        std::lock_guard l(group->mutex);
        group->done = true;
        group->done_cv.notify_all();
      });
      for (auto& s : due) {
        s.completion.release_when_done(token);
        s.completion.post_no_give_back(std::error_code());
      }
    }
    if (wait_for_each_group) group->wait(std::chrono::seconds(10));
    lock.lock();
  }
  if (target > state_->steady) state_->move_to(target);
  lock.unlock();
  state_->changed.notify_all();
}

void FakeClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard lock(state_->mutex);
  state_->wall = std::chrono::milliseconds(unix_ms);
}

std::size_t FakeClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace vantrel_runtime
