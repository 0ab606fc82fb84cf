// Coalescer<Req, Out>: at most one round runs at a time, and at most one batch waits behind it.
//
// A request made while idle starts a round at once, as a task queued on the executor: never on the
// requesting thread, so that a caller about to answer its own client does not first run the round's
// opening steps (its file reads) there. Requests made while a round runs are folded,
// in arrival order, into the single batch of the next round, and every one of their tickets gets
// that next round's outcome; a request never joins a round that is already running. The round
// function receives the whole batch.
//
//   Coalescer<CloudRoundRequest, FullSync> rounds(runtime.executor(), round_fn);
//   auto ticket = rounds.request(req);       // never waits for a round
//   auto out = co_await ticket.outcome();    // nullopt when the round ended abnormally
//
// The round runs as a task of its own, so an exception or cancellation inside it only costs that
// round's tickets their outcome: the driver goes on with the queued batch. A coalescer built
// without an executor (no runtime to run rounds on) logs a warning for each request and answers
// every ticket with no outcome at once.
//
// Thread-safe: any thread may request. The state mutex is held only for a state transition.
// Copies of a Coalescer share one state.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "shared/runtime/watch.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::round_coalescer {

inline constexpr std::string_view kTarget = "vantrel_daemon_server::round_coalescer";

namespace detail {
// The single-value cell of one slot: published at most once, then closed.
template <class Out>
struct CellValue {
  bool closed = false;
  std::optional<Out> outcome;
};
template <class Out>
using Cell = vantrel_runtime::Watch<CellValue<Out>>;
}  // namespace detail

// One request's view of its round's outcome. Dropping it has no effect on the round.
template <class Out>
class Ticket {
 public:
  // Waits until the round published its outcome (a copy) or closed without one (nothing).
  asio::awaitable<std::optional<Out>> outcome() {
    while (true) {
      auto value = rx_.borrow_and_update();
      if (value.closed || value.outcome) co_return value.outcome;
      if (!co_await rx_.changed()) co_return rx_.borrow().outcome;
    }
  }

  // Without waiting: whether the round has ended (with or without an outcome).
  bool ready() const {
    auto value = rx_.borrow();
    return value.closed || value.outcome.has_value();
  }

 private:
  template <class R, class O>
  friend class Coalescer;
  explicit Ticket(vantrel_runtime::WatchReceiver<detail::CellValue<Out>> rx) : rx_(std::move(rx)) {}
  vantrel_runtime::WatchReceiver<detail::CellValue<Out>> rx_;
};

template <class Req, class Out>
class Coalescer {
 public:
  using RoundFn = std::function<asio::awaitable<Out>(std::vector<Req>)>;

  Coalescer(std::optional<asio::any_io_executor> executor, RoundFn round)
      : shared_(std::make_shared<Shared>(std::move(executor), std::move(round))) {}

  Ticket<Out> request(Req req) {
    std::unique_lock lock(shared_->mutex);
    if (auto* queued = std::get_if<Queued>(&shared_->state)) {
      queued->slot->requests.push_back(std::move(req));
      return Ticket<Out>(queued->slot->cell->subscribe());
    }
    auto slot = std::make_shared<Slot>();
    slot->requests.push_back(std::move(req));
    Ticket<Out> ticket(slot->cell->subscribe());
    if (std::holds_alternative<Running>(shared_->state)) {
      shared_->state = Queued{slot};
      return ticket;
    }
    // Idle.
    if (!shared_->executor) {
      lock.unlock();
      VLOG_WARN(kTarget, "cloud_sync: a round was asked for outside the asynchronous runtime; none runs");
      close(*slot);
      return ticket;
    }
    shared_->state = Running{};
    lock.unlock();
    auto executor = asio::make_strand(*shared_->executor);
    asio::post(executor, [executor, slot = std::move(slot), shared = shared_]() mutable {
      asio::co_spawn(executor, drive(std::move(slot), std::move(shared)), asio::detached);
    });
    return ticket;
  }

 private:
  struct Slot {
    std::vector<Req> requests;
    std::shared_ptr<detail::Cell<Out>> cell = std::make_shared<detail::Cell<Out>>(detail::CellValue<Out>{});
  };
  struct Idle {};
  struct Running {};
  struct Queued {
    std::shared_ptr<Slot> slot;
  };
  struct Shared {
    Shared(std::optional<asio::any_io_executor> e, RoundFn r) : executor(std::move(e)), round(std::move(r)) {}
    std::optional<asio::any_io_executor> executor;
    RoundFn round;
    std::mutex mutex;
    std::variant<Idle, Running, Queued> state = Idle{};
  };

  static void close(Slot& slot) {
    slot.cell->send_if_modified([](detail::CellValue<Out>& v) {
      if (v.closed) return false;
      v.closed = true;
      return true;
    });
  }

  static asio::awaitable<void> drive(std::shared_ptr<Slot> slot, std::shared_ptr<Shared> shared) {
    while (slot) {
      std::optional<Out> outcome;
      try {
        auto round = shared->round(std::move(slot->requests));
        outcome = co_await asio::co_spawn(asio::make_strand(*shared->executor), std::move(round),
                                          asio::use_awaitable);
      } catch (...) {
        // An abnormal end publishes nothing; the queued batch still gets its round.
      }
      if (outcome) {
        slot->cell->send(detail::CellValue<Out>{true, std::move(outcome)});
      } else {
        close(*slot);
      }
      std::lock_guard lock(shared->mutex);
      if (auto* queued = std::get_if<Queued>(&shared->state)) {
        slot = std::move(queued->slot);
        shared->state = Running{};
      } else {
        shared->state = Idle{};
        slot.reset();
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel_daemon_server::round_coalescer
