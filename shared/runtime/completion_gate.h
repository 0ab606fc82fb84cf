// completion_gate: hands a completion from a thread outside the runtime (gRPC's callback threads)
// to the handler of the coroutine awaiting it, safely against the runtime being destroyed meanwhile.
//
//   auto ticket = vantrel_runtime::completion_gate::park(std::move(handler));
//   stub->UnaryCall(..., [ticket, call](grpc::Status s) mutable {
//     ticket.complete(std::move(call), std::move(s));   // `call` is released on the handler's executor
//   });
//
// Why: a foreign thread that posts a handler straight to its strand still holds a copy of the strand
// (and, until its callback object is destroyed, the handler) after the post returns. The awaiting
// coroutine may run to its end and its runtime be destroyed in that time; the strand's last copy then
// goes on the foreign thread and locks a mutex of the destroyed context. And an answer that comes
// after the runtime is gone would post into freed memory.
//
// `park` keeps the handler at the gate of its executor's execution context and gives a ticket for the
// foreign thread. `complete` posts the handler under the gate's lock and lets go of every copy of the
// executor before the lock; the context's destruction shuts the gate first (a service of the context,
// newer than the strands' service, so shut down before it), dropping the handlers still parked while
// the context still takes what they post. A completion after that, or a second one, does nothing.
//
// A parked handler holds outstanding work on its executor, as every waiting completion of the
// substrate does, so the context does not run out of work under it. When it runs, its cancellation
// slot is cleared first: the operation is over, and what a cancellation handler holds goes with it.
// Thread-safe.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vantrel_runtime::completion_gate {

class Gate final : public asio::execution_context::service {
 public:
  using key_type = Gate;
  static inline asio::execution_context::id id;

  struct State {
    std::mutex mutex;
    bool open = true;            // guarded by mutex
    std::uint64_t next_key = 0;  // guarded by mutex
    // The parked handlers by ticket; guarded by mutex.
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> parked;
  };

  explicit Gate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = false;
      dropped.swap(state_->parked);
    }
    dropped.clear();  // outside the lock: a handler's destruction may post to the context
  }

  std::shared_ptr<State> state_;
};

// A handler waiting at the gate, with the work it holds on its executor.
template <class Handler>
struct Parked {
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

template <class Handler>
class Ticket {
 public:
  Ticket(std::shared_ptr<Gate::State> state, std::uint64_t key) : state_(std::move(state)), key_(key) {}

  // Posts the parked handler, called with `args`, to its executor; `held` goes with it and is released
  // there after the handler ran. False, and `held` released here, when the gate has closed or this
  // ticket was completed before.
  template <class... Args>
  bool complete(std::shared_ptr<void> held, Args... args) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return false;
    auto entry = state_->parked.find(key_);
    if (entry == state_->parked.end()) return false;
    auto parked = std::static_pointer_cast<Parked<Handler>>(std::move(entry->second));
    state_->parked.erase(entry);
    {
      auto ex = parked->work.get_executor();
      asio::post(ex,
                 [parked = std::move(parked), held = std::move(held), ... args = std::move(args)]() mutable {
                   asio::get_associated_cancellation_slot(parked->handler).clear();
                   auto h = std::move(parked->handler);
                   parked->work.reset();
                   std::move(h)(std::move(args)...);
                 });
    }  // the executor's last copy here goes before the lock does
    return true;
  }

 private:
  std::shared_ptr<Gate::State> state_;
  std::uint64_t key_;
};

// Parks `handler` at the gate of its associated executor's context. Called on that context's
// threads (where the operation is initiated).
template <class Handler>
Ticket<Handler> park(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  std::shared_ptr<Gate::State> state =
      asio::use_service<Gate>(asio::query(ex, asio::execution::context)).state();
  auto parked =
      std::make_shared<Parked<Handler>>(Parked<Handler>{std::move(handler), asio::make_work_guard(ex)});
  std::uint64_t key = 0;
  {
    std::lock_guard lock(state->mutex);
    key = state->next_key++;
    // A context already shutting down drops the handler here, on its own thread, and the ticket
    // finds nothing.
    if (state->open) state->parked.emplace(key, std::move(parked));
  }
  return Ticket<Handler>(std::move(state), key);
}

}  // namespace vantrel_runtime::completion_gate
