// drop_later(value): the value is destroyed on a thread of its own, a moment later, instead of by the
// caller. A write that replaced a large value (a stored block list of ten thousand strings) answers
// without first freeing the old one. Values are destroyed in the order they were dropped; nothing is
// ever destroyed on the caller's thread. The value must be safe to destroy on any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel_daemon_backend {

namespace detail {

class LaterDrop {
 public:
  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct HeldValue final : Held {
    explicit HeldValue(T&& v) : value(std::move(v)) {}
    T value;
  };

  static LaterDrop& instance() {
    static LaterDrop* drop = new LaterDrop();  // never destroyed: its thread may outlive main
    return *drop;
  }

  void push(std::unique_ptr<Held> held) {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(held));
    }
    ready_.notify_one();
  }

 private:
  LaterDrop() {
    std::thread([this] { run(); }).detach();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::vector<std::unique_ptr<Held>> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !held_.empty(); });
        batch.swap(held_);
      }
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::unique_ptr<Held>> held_;
};

}  // namespace detail

template <class T>
void drop_later(T value) {
  detail::LaterDrop::instance().push(std::make_unique<detail::LaterDrop::HeldValue<T>>(std::move(value)));
}

}  // namespace vantrel_daemon_backend
