#include "daemon/executor/policy_batch.h"

#include <vector>

namespace vantrel_daemon_executor::policy_batch {
namespace {

struct Slots {
  std::shared_ptr<vantrel_runtime::AsyncMutex> current;
  std::vector<Callback> on_close;
};

Slots& slots() {
  thread_local Slots s;
  return s;
}

}  // namespace

asio::awaitable<void> BatchGate::closed() const {
  auto gate = gate_;
  if (auto g = gate->try_lock()) co_return;
  auto guard = co_await gate->lock();
  guard.unlock();
}

IssueBatch IssueBatch::open() {
  Slots& s = slots();
  IssueBatch batch;
  if (s.current) return batch;
  auto gate = std::make_shared<vantrel_runtime::AsyncMutex>();
  // Nobody else can know this gate yet, so the lock is free.
  batch.guard_ = gate->try_lock();
  s.current = std::move(gate);
  return batch;
}

IssueBatch& IssueBatch::operator=(IssueBatch&& other) noexcept {
  if (this != &other) {
    close();
    guard_ = std::move(other.guard_);
    other.guard_.reset();
  }
  return *this;
}

IssueBatch::~IssueBatch() {
  close();
}

void IssueBatch::close() {
  if (!guard_) return;
  Slots& s = slots();
  s.current.reset();
  std::vector<Callback> deferred = std::move(s.on_close);
  s.on_close.clear();
  for (auto& callback : deferred) callback();
  guard_.reset();  // releases the gate: every waiter of `closed` proceeds
}

std::optional<BatchGate> current_gate() {
  Slots& s = slots();
  if (!s.current) return std::nullopt;
  return BatchGate(s.current);
}

bool batch_open() {
  return slots().current != nullptr;
}

void on_close(Callback callback) {
  Slots& s = slots();
  if (s.current) {
    s.on_close.push_back(std::move(callback));
    return;
  }
  callback();
}

}  // namespace vantrel_daemon_executor::policy_batch
