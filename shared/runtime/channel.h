// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<Event>(64);
//   co_await tx.send(event);            // waits while 64 values are queued; false once closed
//   tx.try_send(std::move(event));      // Sent, Full or Closed, never waits
//   while (auto e = co_await rx.receive()) handle(*e);   // nullopt after close and drain
//
// Closing (close() on either side, destroying the receiver, or destroying the last sender) stops
// new sends; values already queued are still received, then receive() gives nullopt. Senders
// waiting for room when the channel closes complete with false and their values are dropped.
// Waiting senders are served in arrival order. Thread-safe; senders are copyable.
//
// The receiver may be shared by reference among several tasks: each value goes to exactly one of
// them, waiting receivers are served in arrival order, and values come out in the order they were
// queued (a value given back, below, may come after a later one another receiver already took).
//
// Aborts and cancellation: a task that is aborted (from the moment TaskSet::abort returns) or whose
// receive() is cancelled (with_timeout) takes no value; a value that was already handed to it goes
// back to the front of the queue (or to the next waiting receiver), even when that makes the queue
// one longer than its capacity for a while. A send() that is aborted or cancelled while it waits
// for room completes with operation_aborted and its value is dropped; once admitted into the queue
// it completes with true (the value is sent, whatever happens to the task).
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

enum class TrySendResult { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  ~ChannelState() {
    for (auto& s : senders_waiting.take_all()) s.completion.post_aborted();
    for (auto& r : receivers_waiting.take_all()) r.post_aborted();
  }
  struct PendingSend {
    T value;
    Completion<std::error_code, bool> completion;
  };
  using Receiver = Completion<std::error_code, std::optional<T>>;

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  bool closed = false;
  std::size_t senders = 0;
  WaitList<PendingSend> senders_waiting;
  WaitList<Receiver> receivers_waiting;

  // Marks the channel closed and completes everyone waiting. Takes the lock itself.
  void close() {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    auto senders_out = senders_waiting.take_all();
    auto receivers_out = receivers_waiting.take_all();  // only waiting when the queue is empty
    lock.unlock();
    for (auto& s : senders_out) s.completion.post(std::error_code(), false);
    for (auto& r : receivers_out) r.post(std::error_code(), std::nullopt);
  }

  // A value that reached a receiver which no longer takes it: to the next waiting receiver, or
  // back to the front of the queue. Takes the lock itself.
  void give_back(T value) {
    std::unique_lock lock(mutex);
    if (auto r = receivers_waiting.take_front()) {
      lock.unlock();
      r->post(std::error_code(), std::optional<T>(std::move(value)));
      return;
    }
    queue.push_front(std::move(value));
  }

  // A completion for a receiver, giving back the value it carries when the receiver is abandoned.
  template <class Handler>
  static Receiver make_receiver(Handler&& handler, const std::shared_ptr<ChannelState>& state) {
    return Receiver(std::forward<Handler>(handler),
                    [weak = std::weak_ptr<ChannelState>(state)](std::error_code&, std::optional<T>& v) {
                      if (!v) return;
                      if (auto s = weak.lock()) s->give_back(std::move(*v));
                    });
  }
};
}  // namespace detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity);

template <class T>
class ChannelSender {
  using State = detail::ChannelState<T>;

 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) { add_ref(); }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { release(); }

  // Queues `value`, waiting while the channel is full. Completes with true once queued (or handed
  // to the waiting receiver), false when the channel is or becomes closed (the value is dropped).
  template <class Token = asio::use_awaitable_t<>>
  auto send(T value, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, bool)>(
        [state = state_](auto handler, T v) {
          using Done = detail::Completion<std::error_code, bool>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          Done done(std::move(handler));
          if (done.abandoned()) {
            done.post_aborted();
            return;
          }
          std::unique_lock lock(state->mutex);
          if (state->closed) {
            lock.unlock();
            done.post_kept(std::error_code(), false);
            return;
          }
          if (auto r = state->receivers_waiting.take_front()) {
            lock.unlock();
            r->post(std::error_code(), std::optional<T>(std::move(v)));
            done.post_kept(std::error_code(), true);
            return;
          }
          if (state->queue.size() < state->capacity && state->senders_waiting.empty()) {
            state->queue.push_back(std::move(v));
            lock.unlock();
            done.post_kept(std::error_code(), true);
            return;
          }
          auto* cancelled = done.cancel_flag();
          auto id = state->senders_waiting.add({std::move(v), std::move(done)});
          detail::cancel_waiter_on(
              slot, state, [](State & s) -> auto& { return s.senders_waiting; }, id, cancelled,
              [](typename State::PendingSend p) { p.completion.post_aborted(); });
          lock.unlock();
        },
        token, std::move(value));
  }

  // Queues `value` without waiting. Moves from `value` only when the result is Sent.
  TrySendResult try_send(T&& value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return TrySendResult::Closed;
    if (auto r = state_->receivers_waiting.take_front()) {
      lock.unlock();
      r->post(std::error_code(), std::optional<T>(std::move(value)));
      return TrySendResult::Sent;
    }
    if (state_->queue.size() >= state_->capacity || !state_->senders_waiting.empty())
      return TrySendResult::Full;
    state_->queue.push_back(std::move(value));
    return TrySendResult::Sent;
  }
  TrySendResult try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Closes the channel for every sender; queued values can still be received.
  void close() { state_->close(); }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<State> state) : state_(std::move(state)) { add_ref(); }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    bool last;
    {
      std::lock_guard lock(state->mutex);
      last = --state->senders == 0;
    }
    if (last) state->close();
  }
  std::shared_ptr<State> state_;
};

template <class T>
class ChannelReceiver {
  using State = detail::ChannelState<T>;

 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (state_) state_->close();
  }

  // The next value, waiting while the channel is empty and open; nullopt once it is closed and
  // drained.
  template <class Token = asio::use_awaitable_t<>>
  auto receive(Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [state = state_](auto handler) {
          using Done = typename State::Receiver;
          auto slot = asio::get_associated_cancellation_slot(handler);
          Done done = State::make_receiver(std::move(handler), state);
          if (done.abandoned()) {
            done.post_aborted();
            return;
          }
          std::unique_lock lock(state->mutex);
          if (auto v = pop(*state, lock)) {
            done.post(std::error_code(), std::move(v));
            return;
          }
          if (state->closed) {
            lock.unlock();
            done.post(std::error_code(), std::nullopt);
            return;
          }
          auto* cancelled = done.cancel_flag();
          auto id = state->receivers_waiting.add(std::move(done));
          detail::cancel_waiter_on(
              slot, state, [](State & s) -> auto& { return s.receivers_waiting; }, id, cancelled,
              [](Done d) { d.post_aborted(); });
          lock.unlock();
        },
        token);
  }

  // The next queued value without waiting, or nullopt when none is queued.
  std::optional<T> try_receive() {
    std::unique_lock lock(state_->mutex);
    return pop(*state_, lock);
  }

  // Stops new sends; queued values remain receivable.
  void close() { state_->close(); }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Senders waiting for room, including any whose task was aborted but not yet passed by.
  std::size_t waiting_senders() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders_waiting.size();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Pops the front value and lets the first waiting sender into the freed place (passing by
  // senders whose task was aborted or whose send was cancelled). Unlocks `lock` when it returns a
  // value.
  static std::optional<T> pop(State& s, std::unique_lock<std::mutex>& lock) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    std::vector<typename State::PendingSend> dropped;
    std::optional<typename State::PendingSend> admitted;
    while (s.queue.size() < s.capacity) {
      admitted = s.senders_waiting.take_front();
      if (!admitted || !admitted->completion.abandoned()) break;
      dropped.push_back(std::move(*admitted));
      admitted.reset();
    }
    if (admitted) s.queue.push_back(std::move(admitted->value));
    lock.unlock();
    if (admitted) admitted->completion.post_kept(std::error_code(), true);
    for (auto& d : dropped) d.completion.post_aborted();
    return v;
  }

  std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` queued values (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vantrel_runtime
