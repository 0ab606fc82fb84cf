#include "shared/runtime/detail/worker_pool.h"

#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <asio/post.hpp>

namespace vantrel_runtime::detail {

namespace {
thread_local const WorkerPool* current_pool = nullptr;
// True while this worker holds the reactor inside io_context::run_one and has not handed it on.
thread_local bool holding_reactor = false;

// Marks a worker's thread as running an asio context, as io_context::run does: asio then caches
// the memory of its handlers and coroutine frames per thread, and code that asks whether it runs
// inside a context gets the same answer on every worker.
class WorkerContext : public asio::detail::thread_context {
 public:
  WorkerContext() : entry_(this, info_) {}

 private:
  asio::detail::thread_info_base info_;
  thread_call_stack::context entry_;
};

// Queue turns taken while nobody watches the reactor (every worker busy) before one worker polls it.
constexpr int kTurnsBeforePoll = 16;
}  // namespace

bool on_pool_worker() noexcept {
  return current_pool != nullptr;
}

asio::io_context& PoolExecutor::query(asio::execution::context_t) const noexcept {
  return pool_->io();
}

bool PoolExecutor::running_in_this_thread() const noexcept {
  return pool_->running_in_this_thread();
}

WorkerPool::WorkerPool(asio::io_context& io, std::size_t workers) : io_(io) {
  for (std::size_t i = 0; i < workers; ++i) slots_.push_back(std::make_unique<Slot>());
  idle_.reserve(workers);
}

bool WorkerPool::running_in_this_thread() const noexcept {
  return current_pool == this;
}

std::size_t WorkerPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

WorkerPool::Slot* WorkerPool::take_idle_locked() {
  if (idle_.empty()) return nullptr;
  Slot* slot = idle_.back();
  idle_.pop_back();
  slot->woken = true;
  return slot;
}

// Work is queued and nobody idle is left to take it: the holder leaves the io_context to help.
void WorkerPool::kick_holder_locked(bool& kick) {
  if (holder_ == nullptr || kicked_) return;
  kicked_ = true;
  kick = true;
}

void WorkerPool::enqueue(Function f, bool wake) {
  std::unique_lock lock(mutex_);
  if (drained_) {
    lock.unlock();
    return;  // `f` is destroyed here, outside the lock
  }
  queue_.push_back(std::move(f));
  if (stopped_ || !wake) return;
  Slot* idle = take_idle_locked();
  bool kick = false;
  if (idle == nullptr) kick_holder_locked(kick);
  lock.unlock();
  if (idle != nullptr) idle->cv.notify_one();
  if (kick) {
    asio::post(io_, [this] {
      std::lock_guard relock(mutex_);
      kicked_ = false;
    });
  }
}

void WorkerPool::before_inline_run() noexcept {
  if (!holding_reactor) return;
  holding_reactor = false;
  Slot* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    holder_ = nullptr;
    if (!stopped_) next = take_idle_locked();
  }
  if (next != nullptr) next->cv.notify_one();
}

void WorkerPool::run(std::size_t index) {
  Slot& slot = *slots_.at(index);
  WorkerContext context;
  current_pool = this;
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (!queue_.empty() && holder_ == nullptr && ++unwatched_turns_ >= kTurnsBeforePoll) {
      // The queue has kept every worker busy: let ready I/O completions and timers in, in turn.
      unwatched_turns_ = 0;
      holder_ = &slot;
      lock.unlock();
      io_.poll();
      lock.lock();
      holder_ = nullptr;
      continue;
    }
    if (!queue_.empty()) {
      Function f = std::move(queue_.front());
      queue_.pop_front();
      // More work behind this one, or nobody in the io_context: wake the next idle worker for it.
      Slot* next = nullptr;
      bool kick = false;
      if (!queue_.empty() || holder_ == nullptr) next = take_idle_locked();
      if (next == nullptr && !queue_.empty()) kick_holder_locked(kick);
      lock.unlock();
      if (next != nullptr) next->cv.notify_one();
      if (kick) {
        asio::post(io_, [this] {
          std::lock_guard relock(mutex_);
          kicked_ = false;
        });
      }
      [&f]() noexcept { f(); }();
      f = nullptr;
      lock.lock();
      continue;
    }
    if (holder_ == nullptr) {
      holder_ = &slot;
      lock.unlock();
      holding_reactor = true;
      io_.run_one();
      const bool handed_on = !holding_reactor;
      holding_reactor = false;
      if (handed_on) {
        // Completions that the handler's own operations queued in the io_context (asio moves them
        // there without waking anyone, expecting this thread to run them) are run here.
        while (io_.poll_one() != 0) {
        }
      }
      lock.lock();
      if (!handed_on && holder_ == &slot) holder_ = nullptr;
      continue;
    }
    idle_.push_back(&slot);
    slot.woken = false;
    slot.cv.wait(lock, [&] { return slot.woken || stopped_; });
  }
  current_pool = nullptr;
}

void WorkerPool::stop() {
  std::vector<Slot*> idle;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    idle.swap(idle_);
  }
  for (Slot* s : idle) s->cv.notify_one();
}

void WorkerPool::drain() {
  for (;;) {
    std::deque<Function> dropped;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        drained_ = true;
        return;
      }
      dropped.swap(queue_);
    }
    dropped.clear();  // outside the lock: a function's destruction may queue another
  }
}

}  // namespace vantrel_runtime::detail
