// A broadcast channel of fixed capacity: every receiver sees every value sent after it subscribed,
// as long as it keeps up. The channel keeps the last `capacity` values; a receiver that fell
// further behind is told so once, with the number of values it missed, and then continues with
// the oldest value still kept.
//
//   BroadcastSender<Event> tx(256);
//   auto rx = tx.subscribe();
//   tx.send(e);                                   // never waits; overwrites the oldest value
//   auto r = co_await rx.receive();
//   if (r) use(*r);
//   else if (r.error().kind == BroadcastError::Lagged) note(r.error().skipped);
//   else /* Closed: every sender is gone and everything was received */;
//
// Thread-safe. Values are copied out to each receiver, so T should be cheap to copy (wrap large
// values in shared_ptr<const X>). Senders are copyable; the channel closes when the last one goes.
// A receiver belongs to one task at a time (copy it for another task: the copy has its own cursor).
//
// A receive() whose task is aborted (from the moment TaskSet::abort returns) or that is cancelled
// (with_timeout) ends with operation_aborted and leaves the cursor where it was: the value it was
// woken for is received by the next receive(), or reported in a Lagged notice.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

struct BroadcastError {
  enum Kind {
    Lagged,  // the receiver missed `skipped` values; the next receive gives the oldest kept one
    Closed,  // every sender is gone and nothing is left to receive
    Empty,   // try_receive only: nothing new yet
  };
  Kind kind;
  std::uint64_t skipped = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}
  ~BroadcastState() {
    for (auto& w : waiters.take_all()) w.completion.post_aborted();
  }
  struct Waiter {
    std::uint64_t cursor;
    Completion<std::error_code> completion;
  };
  std::mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;  // value of sequence s lives at s % capacity
  std::uint64_t head = 0;              // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList<Waiter> waiters;

  std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }

  // Under the lock: the next result for a receiver at `cursor`, advancing it.
  std::expected<T, BroadcastError> next(std::uint64_t& cursor) {
    std::uint64_t first = oldest();
    if (cursor < first) {
      std::uint64_t skipped = first - cursor;
      cursor = first;
      return std::unexpected(BroadcastError{BroadcastError::Lagged, skipped});
    }
    if (cursor == head) {
      return std::unexpected(BroadcastError{closed ? BroadcastError::Closed : BroadcastError::Empty, 0});
    }
    return *ring[cursor++ % capacity];
  }

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& w : all) w.completion.post_no_give_back(std::error_code());
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), cursor_(other.cursor_) {
    add_ref();
  }
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, a Lagged notice, or Closed; waits while nothing new has been sent.
  asio::awaitable<std::expected<T, BroadcastError>> receive() {
    detail::throw_if_task_aborted();
    while (true) {
      {
        std::lock_guard lock(state_->mutex);
        auto r = state_->next(cursor_);
        if (r || r.error().kind != BroadcastError::Empty) co_return r;
      }
      co_await wait_past(cursor_);
    }
  }

  // As receive, without waiting: Empty when nothing new is there.
  std::expected<T, BroadcastError> try_receive() {
    std::lock_guard lock(state_->mutex);
    return state_->next(cursor_);
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {
    add_ref();
  }
  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  // Completes once something was sent after `cursor` or the channel closed.
  auto wait_past(std::uint64_t cursor) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [state = state_, cursor](auto handler) {
          detail::wait_until(
              std::move(handler), state, [cursor](const State& s) { return s.head != cursor || s.closed; },
              [](State & s) -> auto& { return s.waiters; },
              [cursor](auto done) {
                return typename State::Waiter{cursor, std::move(done)};
              });
        },
        asio::use_awaitable);
  }

  std::shared_ptr<State> state_;
  std::uint64_t cursor_;
};

template <class T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  // A channel keeping the last `capacity` values (at least 1).
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) { add_ref(); }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add_ref(); }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->wake_all(lock);
    }
  }

  // Sends `value` to every current receiver; returns how many receivers there are (0: nobody will
  // see it, but it is still kept for receivers that lag behind).
  std::size_t send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->ring[state_->head % state_->capacity] = std::move(value);
    ++state_->head;
    std::size_t receivers = state_->receivers;
    state_->wake_all(lock);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t head;
    {
      std::lock_guard lock(state_->mutex);
      head = state_->head;
    }
    return BroadcastReceiver<T>(state_, head);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void add_ref() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_runtime
