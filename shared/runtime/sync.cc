#include "shared/runtime/async_mutex.h"
#include "shared/runtime/notify.h"

namespace vantrel_runtime {

Notify::~Notify() {
  // Waiters still parked would otherwise hang forever: end their waits.
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) w.post(asio::error::operation_aborted);
}

void Notify::notify_waiters() {
  std::unique_lock lock(state_->mutex);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) w.post(std::error_code());
}

void Notify::notify_one() {
  std::unique_lock lock(state_->mutex);
  auto w = state_->waiters.take_front();
  if (!w) {
    state_->permit = true;
    return;
  }
  lock.unlock();
  w->post(std::error_code());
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
  for (auto& w : waiters) w.post(asio::error::operation_aborted, Guard());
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
