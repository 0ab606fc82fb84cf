// Building blocks of the substrate's waiting primitives: a type-erased one-shot completion handler
// and an ordered list of suspended waiters. Not part of the public interface.
//
// Every primitive (Notify, AsyncMutex, Watch, channels, FakeClock) follows one pattern:
//   - its state lives behind a shared_ptr and is guarded by a std::mutex that is never held across
//     a suspension or while a handler runs;
//   - an asynchronous operation either completes at once or parks a Completion in a WaitList;
//   - a waker removes the Completion under the mutex and posts it (after unlocking) to the
//     handler's own executor, so the waiting coroutine resumes on its strand;
//   - the operation binds the handler's cancellation slot to a handler that removes the waiter (if
//     still parked) and completes it with operation_aborted, which is how an aborted task leaves a
//     wait. The cancellation handler holds only a weak reference to the state.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel_runtime::detail {

// A move-only completion handler of signature void(Args...), invoked at most once through `post`,
// which schedules it on the handler's associated executor. Holds outstanding work on that executor
// while parked, so a context does not run out of work under a waiting coroutine.
template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler, class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Schedules the handler with `args`. REQUIRES: not yet posted; no lock of the caller is needed.
  void post(Args... args) {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args&&... args) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void post(Args&&... args) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), w = std::move(work), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
      });
    }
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
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  Id next_id_ = 0;
  std::map<Id, Entry> entries_;
};

// Binds `slot` (when connected) so that a cancellation removes waiter `id` from the list that
// `list_of(state)` names and hands it to `abort` after the state's mutex is released.
// REQUIRES: called from the operation's initiation, i.e. in the waiting coroutine's context.
template <class State, class ListOf, class Abort>
void cancel_waiter_on(asio::cancellation_slot slot, const std::shared_ptr<State>& state, ListOf list_of,
                      std::uint64_t id, Abort abort) {
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<State>(state), list_of, id, abort](asio::cancellation_type type) mutable {
    if (type == asio::cancellation_type::none) return;
    auto s = weak.lock();
    if (!s) return;
    std::unique_lock lock(s->mutex);
    auto entry = list_of(*s).take(id);
    lock.unlock();
    if (entry) abort(std::move(*entry));
  });
}

}  // namespace vantrel_runtime::detail
