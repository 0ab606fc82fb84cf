// The coroutine pool's scheduler: the runtime's worker threads and the executor that hands them
// work. Not part of the public interface.
//
// Why not asio's own io_context::run on every worker: its idle threads all wait on one condition
// variable, and a post wakes the one that has waited longest. A completion posted from a thread
// outside the runtime (gRPC's callbacks, the blocking pool) then always resumes its coroutine on
// the coldest worker, never on the one that just ran it. Here idle workers park in a stack, and
// work posted to the pool wakes the most recently idle one.
//
// The io_context still does the I/O: one worker at a time, the reactor's holder, waits inside it
// (in epoll, or on asio's condition variable while no I/O object exists) with io_context::run_one.
// Everything else that is posted (through this executor: every strand, every coroutine, every
// wait of the substrate) goes to the pool's own queue. When the holder is about to run an I/O
// completion it hands the reactor to the most recently idle worker first, so a long handler never
// keeps the sockets and timers unwatched. When work is queued and no worker is idle, the holder is
// woken (a no-op posted into the io_context) and helps.
//
// No worker ever spins: an idle worker waits on its own condition variable, the holder in epoll.
#pragma once

#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel_runtime::detail {

class WorkerPool;

// True on a worker thread of any runtime's pool.
bool on_pool_worker() noexcept;

// The executor of a WorkerPool. Its context is the pool's io_context, so I/O objects, strands and
// the substrate's services made from it live in that context.
class PoolExecutor {
 public:
  explicit PoolExecutor(WorkerPool* pool, unsigned bits = 0) noexcept : pool_(pool), bits_(bits) {}

  asio::io_context& query(asio::execution::context_t) const noexcept;
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return (bits_ & kNever) != 0 ? asio::execution::blocking_t(asio::execution::blocking.never)
                                 : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  asio::execution::relationship_t query(asio::execution::relationship_t) const noexcept {
    return (bits_ & kContinuation) != 0
               ? asio::execution::relationship_t(asio::execution::relationship.continuation)
               : asio::execution::relationship_t(asio::execution::relationship.fork);
  }

  PoolExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return PoolExecutor(pool_, bits_ | kNever);
  }
  PoolExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return PoolExecutor(pool_, bits_ & ~kNever);
  }
  PoolExecutor require(asio::execution::relationship_t::fork_t) const noexcept {
    return PoolExecutor(pool_, bits_ & ~kContinuation);
  }
  PoolExecutor require(asio::execution::relationship_t::continuation_t) const noexcept {
    return PoolExecutor(pool_, bits_ | kContinuation);
  }
  // The workers run until the runtime shuts down, so outstanding work needs no count.
  PoolExecutor require(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  PoolExecutor require(asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }
  template <class Allocator>
  PoolExecutor require(asio::execution::allocator_t<Allocator>) const noexcept {
    return *this;
  }

  // Runs `f` at once when the executor may block and the caller is one of the pool's workers (as
  // asio's own executors do); otherwise queues it.
  template <class Function>
  void execute(Function&& f) const;

  bool running_in_this_thread() const noexcept;

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.bits_ == b.bits_;
  }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return !(a == b); }

 private:
  static constexpr unsigned kNever = 1;
  static constexpr unsigned kContinuation = 2;
  WorkerPool* pool_;
  unsigned bits_;
};

class WorkerPool {
 public:
  using Function = std::move_only_function<void()>;

  WorkerPool(asio::io_context& io, std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  PoolExecutor executor() noexcept { return PoolExecutor(this); }
  asio::io_context& io() const noexcept { return io_; }

  // The body of worker thread `index` (< workers): runs the pool's work until stop().
  void run(std::size_t index);
  // Workers leave after the handler they run; what is queued stays queued. Call io().stop() too.
  void stop();
  // Destroys what is still queued (after the workers are joined); anything queued later is
  // destroyed at once.
  void drain();

  bool running_in_this_thread() const noexcept;
  // The workers parked idle now (the reactor's holder not counted).
  std::size_t idle_workers() const;
  // Queues `f`; `wake` wakes an idle worker for it (false: a continuation of the calling worker).
  void enqueue(Function f, bool wake);
  // Called on a worker about to run a handler inline: the reactor's holder hands the reactor on.
  void before_inline_run() noexcept;

 private:
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // guarded by mutex_
  };

  // The most recently idle worker, taken off the stack and marked woken; null when none is idle.
  Slot* take_idle_locked();
  void kick_holder_locked(bool& kick);

  asio::io_context& io_;
  mutable std::mutex mutex_;
  std::deque<Function> queue_;                // guarded by mutex_
  std::vector<Slot*> idle_;                   // the idle workers, most recent last; guarded by mutex_
  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker, for the pool's whole life
  Slot* holder_ = nullptr;                    // the worker waiting in the io_context; guarded by mutex_
  bool kicked_ = false;                       // a no-op for the holder is on its way; guarded by mutex_
  int unwatched_turns_ = 0;                   // guarded by mutex_
  bool stopped_ = false;                      // guarded by mutex_
  bool drained_ = false;                      // guarded by mutex_
};

template <class Function>
void PoolExecutor::execute(Function&& f) const {
  if ((bits_ & kNever) == 0 && pool_->running_in_this_thread()) {
    std::decay_t<Function> local(std::forward<Function>(f));
    pool_->before_inline_run();
    // As on asio's own pool: a handler that throws ends the process.
    [&local]() noexcept { std::move(local)(); }();
    return;
  }
  const bool continuation = (bits_ & kContinuation) != 0 && pool_->running_in_this_thread();
  pool_->enqueue(WorkerPool::Function(std::forward<Function>(f)), !continuation);
}

}  // namespace vantrel_runtime::detail
