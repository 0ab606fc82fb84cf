// Policy batches: one evaluation of the profiles changes many rules at once (clear everything, then
// add the application patterns, URL rules, DNS names and the internet switch one operation at a
// time). A batch open on a thread makes that run appear as one change:
//   - values the batch rebuilds from scratch are edited in a staged copy (`Staged`), so readers keep
//     seeing the old value until the batch closes;
//   - work that should happen once per batch is deferred to the close (`on_close`);
//   - pushes to the helpers stated during the batch wait in their own tasks (`BatchGate::closed`) until
//     the batch has closed, so only the newest statement of each policy stream leaves.
//
// A batch is opened and closed on one thread with nothing awaited in between; it needs no runtime.
// Batches nest without effect: opening while one is open yields an empty handle.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "shared/runtime/async_mutex.h"

namespace vantrel_daemon_executor::policy_batch {

using Callback = std::function<void()>;

// A reference to the gate of one batch, taken while it was open. Outlives the batch; any thread.
// The gate is an asynchronous mutex that the batch holds for its whole life. A waiter takes it and
// gives it back at once, so waiters pass one right after another when the batch closes, as the
// read side of a read-write gate would let them pass together, and none waits on another's work.
class BatchGate {
 public:
  // Completes once the gate's batch has closed; at once when it already has. Never blocks a thread.
  asio::awaitable<void> closed() const;

 private:
  friend class IssueBatch;
  friend std::optional<BatchGate> current_gate();
  explicit BatchGate(std::shared_ptr<vantrel_runtime::AsyncMutex> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<vantrel_runtime::AsyncMutex> gate_;
};

// The handle of an open batch. Only the handle that opened the batch holds its guard; dropping it
// closes the batch: the thread's batch slot is emptied first, then every deferred callback runs once
// in registration order (work they do is not deferred again), then the gate opens for the waiters.
class IssueBatch {
 public:
  // Opens a batch on the calling thread, or returns an empty handle when one is open already.
  [[nodiscard]] static IssueBatch open();

  IssueBatch(IssueBatch&& other) noexcept : guard_(std::move(other.guard_)) { other.guard_.reset(); }
  IssueBatch& operator=(IssueBatch&& other) noexcept;
  IssueBatch(const IssueBatch&) = delete;
  IssueBatch& operator=(const IssueBatch&) = delete;
  ~IssueBatch();

  // True for the handle that opened its batch.
  bool owns_batch() const { return guard_.has_value(); }

 private:
  IssueBatch() = default;
  void close();
  std::optional<vantrel_runtime::AsyncMutex::Guard> guard_;
};

// The gate of the batch open on the calling thread, or nothing.
std::optional<BatchGate> current_gate();
// Whether a batch is open on the calling thread.
bool batch_open();

// Defers `callback` to the close of the batch open on this thread; runs it at once, before returning,
// when none is open.
void on_close(Callback callback);

// A value with a live copy, read by others (the app-blocker thread, browser sessions), and a staged
// copy that exists only between a `clear` inside a batch and that batch's close. Copies share the
// same value. Lock order: the staged mutex first, the live lock inside it.
template <class T>
class Staged {
 public:
  // `make_empty` builds the empty value `clear` starts from (default: T{}).
  explicit Staged(
      T initial, std::function<T()> make_empty = [] { return T{}; })
      : s_(std::make_shared<State>(std::move(initial), std::move(make_empty))) {}

  // Makes the staged copy empty and arranges its commit: inside a batch the live copy is replaced
  // when the batch closes; outside one the commit runs at once, so the live copy is emptied directly.
  // A second clear in the same batch registers no second commit.
  void clear() {
    bool had_staged;
    {
      std::lock_guard lock(s_->staged_mutex);
      had_staged = s_->staged.has_value();
      s_->staged.emplace(s_->make_empty());
    }
    if (!had_staged) {
      std::weak_ptr<State> weak = s_;
      on_close([weak] {
        if (auto s = weak.lock()) commit_state(*s);
      });
    }
  }

  // Moves a staged copy, if any, into the live copy.
  void commit() { commit_state(*s_); }

  // Applies `change(T&)` to the staged copy when there is one, else to the live copy.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(s_->staged_mutex);
    if (s_->staged) {
      std::forward<F>(change)(*s_->staged);
      return;
    }
    std::unique_lock live(s_->live_mutex);
    std::forward<F>(change)(s_->live);
  }

  // Gives `reader(const T&)` the staged copy when there is one, else the live copy.
  template <class F>
  decltype(auto) view(F&& reader) const {
    std::lock_guard lock(s_->staged_mutex);
    if (s_->staged) return std::forward<F>(reader)(static_cast<const T&>(*s_->staged));
    std::shared_lock live(s_->live_mutex);
    return std::forward<F>(reader)(static_cast<const T&>(s_->live));
  }

  // Gives `reader(const T&)` the live copy only (what readers outside the batch see).
  template <class F>
  decltype(auto) read_live(F&& reader) const {
    std::shared_lock live(s_->live_mutex);
    return std::forward<F>(reader)(static_cast<const T&>(s_->live));
  }

  // Whether a staged copy exists now.
  bool has_staged() const {
    std::lock_guard lock(s_->staged_mutex);
    return s_->staged.has_value();
  }

 private:
  struct State {
    State(T v, std::function<T()> e) : live(std::move(v)), make_empty(std::move(e)) {}
    mutable std::shared_mutex live_mutex;
    T live;
    mutable std::mutex staged_mutex;
    std::optional<T> staged;
    std::function<T()> make_empty;
  };

  static void commit_state(State& s) {
    std::lock_guard lock(s.staged_mutex);
    if (!s.staged) return;
    T next = std::move(*s.staged);
    s.staged.reset();
    std::unique_lock live(s.live_mutex);
    T old = std::exchange(s.live, std::move(next));
    live.unlock();
  }

  std::shared_ptr<State> s_;
};

}  // namespace vantrel_daemon_executor::policy_batch
