// Building blocks of the substrate's waiting primitives: a type-erased one-shot completion handler
// and an ordered list of suspended waiters. Not part of the public interface.
//
// Every primitive (Notify, AsyncMutex, Watch, channels, FakeClock) follows one pattern:
//   - its state lives behind a shared_ptr and is guarded by a std::mutex that is never held across
//     a suspension or while a handler runs;
//   - an asynchronous operation first checks whether its task has been aborted (then it ends with
//     operation_aborted and takes nothing), then either completes at once or parks a Completion in
//     a WaitList and binds its cancellation before releasing the mutex (see cancel_waiter_on);
//   - a waker removes the Completion under the mutex and posts it (after unlocking) to the
//     handler's own executor, so the waiting coroutine resumes on its strand;
//   - the operation binds the handler's cancellation slot to a handler that removes the waiter (if
//     still parked) and completes it with operation_aborted, which is how an aborted task or a
//     lost race (with_timeout) leaves a wait. The cancellation handler holds only a weak reference
//     to the state;
//   - a wake that reaches a waiter already abandoned (its task aborted, or its wait cancelled after
//     the waker took it) is given back: the Completion hands what it carried to the primitive's
//     give-back (the value returns to the front of the queue, the permit is stored again, the mutex
//     passes on) and completes the waiter with operation_aborted instead.
//
// A primitive must not outlive the Runtime its waiters run on while one of them is parked: its
// destructor would post to a destroyed io_context. Debug builds check this when the io_context is
// destroyed and abort with a message.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/runtime/detail/task_executor.h"

namespace vantrel_runtime::detail {

// The number of waiters parked on `context`'s behalf (null when `context` is not an io_context): a
// stopping Runtime turns its queue until none is. In debug builds the io_context's destruction
// aborts when it is not zero.
std::atomic<long>* parked_waiter_count(asio::execution_context& context);

template <class First, class... Rest>
struct AbortedCall {
  template <class H>
  static void invoke(H& handler) {
    std::move(handler)(std::error_code(asio::error::operation_aborted), Rest{}...);
  }
};

// A move-only completion handler of signature void(std::error_code, Rest...), invoked at most once
// through one of the post functions, which schedule it on the handler's associated executor.
// Holds outstanding work on that executor while parked, so a context does not run out of work
// under a waiting coroutine.
template <class... Args>
class Completion {
  static_assert(sizeof...(Args) >= 1, "the first argument is the error code");

 public:
  // Receives what a wake carried when it reached an abandoned waiter, on the waiter's executor.
  using GiveBack = std::function<void(Args&...)>;

  Completion() = default;
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
  explicit Completion(Handler&& handler, GiveBack give_back = {})
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {
    impl_->give_back = std::move(give_back);
  }

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // True once the waiter's task is aborted or its wait was cancelled: nothing may be handed to it.
  bool abandoned() const { return impl_->abandoned(); }
  // Set by the cancellation handler when a waker took the waiter before the cancellation came.
  // Valid until the handler runs.
  std::atomic<bool>* cancel_flag() { return &impl_->cancelled; }

  // Schedules the handler with `args`. When the waiter is abandoned by the time the handler is due
  // and `args` report success, the give-back receives `args` and the handler gets
  // operation_aborted. REQUIRES: not yet posted; no lock of the caller is needed.
  void post(Args... args) {
    Base* impl = impl_.get();
    impl->post_self(std::move(impl_), kGiveBack, std::move(args)...);
  }
  // As post, but an abandoned waiter gives nothing back (the wake handed over nothing to lose).
  void post_no_give_back(Args... args) {
    Base* impl = impl_.get();
    impl->post_self(std::move(impl_), kNoGiveBack, std::move(args)...);
  }
  // As post, and delivered as it is even to an abandoned waiter: for a wake whose effect has
  // already happened and cannot be taken back (a send admitted into the queue).
  void post_kept(Args... args) {
    Base* impl = impl_.get();
    impl->post_self(std::move(impl_), kKeep, std::move(args)...);
  }
  // `token` is released once the handler has run (or was dropped unrun): how FakeClock::advance
  // learns that the sleepers it woke have resumed.
  void release_when_done(std::shared_ptr<void> token) { impl_->release_token = std::move(token); }
  // Schedules the handler with operation_aborted.
  void post_aborted() {
    Base* impl = impl_.get();
    impl->post_aborted_self(std::move(impl_));
  }

 private:
  enum Mode { kGiveBack, kNoGiveBack, kKeep };
  struct Base {
    virtual ~Base() = default;
    virtual void post_self(std::unique_ptr<Base> self, Mode mode, Args&&... args) = 0;
    virtual void post_aborted_self(std::unique_ptr<Base> self) = 0;
    bool abandoned() const { return cancelled.load(std::memory_order_acquire) || is_aborted(task); }
    std::atomic<bool> cancelled{false};
    const TaskControl* task = nullptr;
    GiveBack give_back;
    std::atomic<long>* parked = nullptr;
    std::shared_ptr<void> release_token;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {
      this->task = current_task_control;  // constructed in the waiting coroutine's initiation
      this->parked = parked_waiter_count(asio::query(work, asio::execution::context));
      if (this->parked) this->parked->fetch_add(1, std::memory_order_relaxed);
    }
    void unpark() {
      if (this->parked) this->parked->fetch_sub(1, std::memory_order_relaxed);
      this->parked = nullptr;
    }
    void post_self(std::unique_ptr<Base> self, Mode mode, Args&&... args) override {
      unpark();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [self = std::move(self), mode, ... a = std::move(args)]() mutable {
        static_cast<Impl&>(*self).deliver(mode, a...);
      });
    }
    void post_aborted_self(std::unique_ptr<Base> self) override {
      unpark();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [self = std::move(self)]() mutable {
        auto& impl = static_cast<Impl&>(*self);
        asio::get_associated_cancellation_slot(impl.handler).clear();
        AbortedCall<Args...>::invoke(impl.handler);
      });
    }
    // On the handler's executor; `work` is released with the Impl, after the handler ran.
    void deliver(Mode mode, Args&... args) {
      asio::get_associated_cancellation_slot(handler).clear();
      if (mode != kKeep && !first_of(args...) && this->abandoned()) {
        if (mode == kGiveBack && this->give_back) this->give_back(args...);
        AbortedCall<Args...>::invoke(handler);
        return;
      }
      std::move(handler)(std::move(args)...);
    }
    static const std::error_code& first_of(const std::error_code& ec, const auto&...) { return ec; }
    H handler;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };
  std::unique_ptr<Base> impl_;
};

// Suspended waiters in arrival order. Not thread-safe: used under the owning state's mutex.
template <class Entry>
class WaitList {
 public:
  using Id = std::uint64_t;

  Id add(Entry entry) {
    Id id = next_id_++;
    entries_.emplace(id, std::move(entry));
    return id;
  }
  // Removes and returns the waiter `id`, or nothing when it has already been taken.
  std::optional<Entry> take(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    entries_.erase(it);
    return e;
  }
  std::optional<Entry> take_front() {
    if (entries_.empty()) return std::nullopt;
    auto it = entries_.begin();
    Entry e = std::move(it->second);
    entries_.erase(it);
    return e;
  }
  Entry* front() { return entries_.empty() ? nullptr : &entries_.begin()->second; }
  std::vector<Entry> take_all() {
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (auto& [id, e] : entries_) out.push_back(std::move(e));
    entries_.clear();
    return out;
  }
  // Removes and returns every waiter for which pred(entry) holds, in order.
  template <class Pred>
  std::vector<Entry> take_if(Pred pred) {
    std::vector<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->second)) {
        out.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  template <class F>
  void for_each(F f) const {
    for (const auto& [id, e] : entries_) f(e);
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  Id next_id_ = 0;
  std::map<Id, Entry> entries_;
};

// Binds `slot` (when connected) so that a cancellation removes waiter `id` from the list that
// `list_of(state)` names and hands it to `abort` after the state's mutex is released. When a waker
// took the waiter first, the cancellation sets `*cancelled` instead, so that the wake is given back
// when it arrives (see Completion::post).
// REQUIRES: called from the operation's initiation, i.e. in the waiting coroutine's context, with
// the state's mutex still held from parking the waiter. Once the mutex is released a waker on
// another thread may resume the coroutine before the initiation returns: the initiation's captures
// (`state` among them) may then be gone, and the slot may already serve the coroutine's next wait.
template <class State, class ListOf, class Abort>
void cancel_waiter_on(asio::cancellation_slot slot, const std::shared_ptr<State>& state, ListOf list_of,
                      std::uint64_t id, std::atomic<bool>* cancelled, Abort abort) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<State>(state), list_of, id, cancelled,
               abort](asio::cancellation_type type) mutable {
    if (type == asio::cancellation_type::none) return;
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    auto entry = list_of(*s).take(id);
    if (!entry) cancelled->store(true, std::memory_order_release);
    lock.unlock();
    if (entry) abort(std::move(*entry));
  });
}

// The initiation of a wait that a waker only needs to end (nothing is handed over): it completes at
// once when `ready(*state)` holds, else parks `make_entry(completion)` in the list `list_of(*state)`
// names, runs `parked(*state)` under the state's mutex, and binds the handler's cancellation to
// abort the waiter. An entry is the Completion itself or holds it as `completion`.
// REQUIRES: called from the operation's initiation (see cancel_waiter_on).
template <class Handler, class State, class Ready, class ListOf, class MakeEntry, class Parked>
void wait_until(Handler handler, const std::shared_ptr<State>& state, Ready ready, ListOf list_of,
                MakeEntry make_entry, Parked parked) {
  using Done = Completion<std::error_code>;
  auto slot = asio::get_associated_cancellation_slot(handler);
  Done done(std::move(handler));
  if (done.abandoned()) {
    done.post_aborted();
    return;
  }
  std::unique_lock lock(state->mutex);
  if (ready(std::as_const(*state))) {
    lock.unlock();
    done.post_no_give_back(std::error_code());
    return;
  }
  auto* cancelled = done.cancel_flag();
  auto id = list_of(*state).add(make_entry(std::move(done)));
  cancel_waiter_on(slot, state, list_of, id, cancelled, [](auto entry) {
    if constexpr (std::is_same_v<decltype(entry), Done>)
      entry.post_aborted();
    else
      entry.completion.post_aborted();
  });
  parked(*state);
}

template <class Handler, class State, class Ready, class ListOf, class MakeEntry>
void wait_until(Handler handler, const std::shared_ptr<State>& state, Ready ready, ListOf list_of,
                MakeEntry make_entry) {
  wait_until(std::move(handler), state, ready, list_of, make_entry, [](State&) {});
}

}  // namespace vantrel_runtime::detail
