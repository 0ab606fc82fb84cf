#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>

#include "shared/runtime/async_mutex.h"
#include "shared/runtime/notify.h"

namespace vantrel_runtime {

namespace detail {
namespace {

// Counts the waiters parked in primitives on behalf of one io_context. Checked when the context
// is destroyed, after its queued handlers are gone: a waiter still parked then belongs to a
// primitive that outlives the context and would post to it when destroyed.
class ParkedWaiters final : public asio::detail::execution_context_service_base<ParkedWaiters> {
 public:
  explicit ParkedWaiters(asio::execution_context& context)
      : asio::detail::execution_context_service_base<ParkedWaiters>(context) {}
  ~ParkedWaiters() override {
#ifndef NDEBUG
    long parked = count.load();
    if (parked != 0) {
      std::fprintf(stderr,
                   "vantrel_runtime: a Runtime is destroyed while %ld task(s) still wait in a Notify, "
                   "AsyncMutex, channel, broadcast, Watch or FakeClock that outlives it; destroy such "
                   "primitives before their Runtime\n",
                   parked);
      std::abort();
    }
#endif
  }
  void shutdown() override {}
  std::atomic<long> count{0};
};

}  // namespace

void count_parked_waiters(asio::execution_context& context) {
  asio::use_service<ParkedWaiters>(context);
}

std::atomic<long>* parked_waiter_count(asio::execution_context& context) {
  // Only the runtimes' contexts are checked, each registered by its Runtime. Any other is told by the
  // missing service, never by comparing with the system context: asking the system executor for its
  // context creates it, and with it a pool of two threads a core that nothing here uses.
  if (!asio::has_service<ParkedWaiters>(context)) return nullptr;
  return &asio::use_service<ParkedWaiters>(context).count;
}

}  // namespace detail

Notify::~Notify() {
  // Waiters still parked would otherwise hang forever: end their waits.
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) w.post_aborted();
}

void Notify::State::notify_one() {
  std::unique_lock lock(mutex);
  auto w = waiters.take_front();
  if (!w) {
    permit = true;
    return;
  }
  lock.unlock();
  w->post(std::error_code());
}

void Notify::notify_waiters() {
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) w.post_no_give_back(std::error_code());
}

void Notify::notify_one() {
  state_->notify_one();
}

std::size_t Notify::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  auto next = state->waiters.take_front();
  if (!next) {
    state->locked = false;
    return;
  }
  lock.unlock();
  // Ownership passes directly: `locked` stays true.
  next->post(std::error_code(), Guard(state));
}

AsyncMutex::~AsyncMutex() {
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) w.post_aborted();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vantrel_runtime
