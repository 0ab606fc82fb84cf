// The time seam. Code that reads the time or sleeps takes a Clock& so that tests can drive time:
//   - SystemClock: wall time from the system clock, monotonic time and sleeps from the steady
//     clock (asio steady_timer).
//   - FakeClock: both clocks stand still until the test calls advance(); sleeps on it complete
//     when advance() passes their deadline. Interval and sleep_for(Clock&, ...) run on it too.
// Code that uses asio timers directly (asio::steady_timer) always runs on real time; tests of such
// code use short real durations or, better, take a Clock& instead.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vantrel_runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the Unix epoch (wall time; may jump).
  virtual std::int64_t now_unix_ms() const = 0;
  // Monotonic time for deadlines and intervals.
  virtual SteadyTime now_steady() const = 0;
  // Completes at or after `deadline` on this clock's monotonic time; a deadline already passed
  // still yields once. Ends with operation_aborted when the awaiting task is aborted.
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;

  asio::awaitable<void> sleep_for(SteadyDuration duration);
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  SteadyTime now_steady() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
};

// A clock for tests. Thread-safe: tests call advance() from their own thread while tasks sleep
// on runtime threads. Destroying it ends every sleep on it with operation_aborted.
class FakeClock final : public Clock {
 public:
  // Starts at `unix_ms` wall time and an arbitrary fixed steady time.
  explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::int64_t now_unix_ms() const override;
  SteadyTime now_steady() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;

  // Moves both clocks forward by `duration` (to the nanosecond: many small steps add up) and wakes
  // every sleeper whose deadline is reached, as real time would: in deadline order (equal
  // deadlines in the order they began to sleep), with the clock standing at each sleeper's own
  // deadline while it resumes. Called from a thread that is not running an asio context (the
  // test's), it waits for each sleeper to resume (up to its next suspension) before it moves on,
  // and wakes a sleep begun meanwhile as well when it falls due within `duration`; called from a
  // runtime thread, it posts their wakes in that order without waiting.
  void advance(SteadyDuration duration);
  // Sets the wall clock only (a jump as the system clock may make); sleepers are not affected.
  void set_unix_ms(std::int64_t unix_ms);
  // Number of tasks sleeping on this clock right now.
  std::size_t sleeper_count() const;
  // Blocks the calling (test) thread until at least `count` tasks sleep on this clock or
  // `timeout` of real time passes; true when they do.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
