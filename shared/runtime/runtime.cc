#include "shared/runtime/runtime.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <memory>

#include "shared/runtime/detail/waiters.h"

namespace vantrel_runtime {

namespace {
thread_local const Runtime* current_runtime = nullptr;
}  // namespace

namespace detail {
// Counts the waiters parked on `context`'s behalf from now on, for parked_waiter_count (sync.cc).
void count_parked_waiters(asio::execution_context& context);
}  // namespace detail

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), pool_(io_, std::max<std::size_t>(1, options_.worker_threads)) {
  detail::count_parked_waiters(io_);
  io_work_.emplace(io_.get_executor());
  blocking_work_.emplace(blocking_io_.get_executor());
  start_threads(workers_, std::max<std::size_t>(1, options_.worker_threads), options_.name, 'w',
                [this](std::size_t i) { pool_.run(i); });
  start_threads(blocking_, std::max<std::size_t>(1, options_.blocking_threads), options_.name, 'b',
                [this](std::size_t) { blocking_io_.run(); });
}

void Runtime::start_threads(std::vector<std::thread>& threads, std::size_t count, const std::string& prefix,
                            char kind, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string suffix = std::string("-") + kind + std::to_string(i);
    std::string head = prefix.substr(0, 15 - std::min<std::size_t>(15, suffix.size()));
    while (!head.empty() && head.back() == '-') head.pop_back();
    std::string name = head + suffix;
    threads.emplace_back([this, body, i, name] {
      set_current_thread_name(name);
      current_runtime = this;
      body(i);
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  std::lock_guard lock(shutdown_mutex_);
  for (auto* pool : {&workers_, &blocking_}) {
    for (auto& t : *pool) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // destroyed from its own thread: it ends right after this
      } else {
        t.join();
      }
    }
  }
  // What is still queued goes now, while the io_context (its strands' service) still exists.
  pool_.drain();
  joined_.store(true, std::memory_order_release);
}

asio::any_io_executor Runtime::executor() {
  return pool_.executor();
}

asio::any_io_executor Runtime::blocking_executor() {
  return blocking_io_.get_executor();
}

bool Runtime::on_runtime_thread() const {
  return current_runtime == this;
}

// A task set destroyed without waiting leaves its aborts posted to the tasks' strands. A task parked
// in a primitive that only its own frame keeps alive is ended by nothing else: stopping the pools
// first would leave it parked for ever (and, in debug builds, abort the process when the context
// goes). So the queue turns a few times first; in debug builds, where parked waits are counted, until
// none is parked. A second at most: a wait that no abort ends is the caller's fault, reported then.
void Runtime::let_posted_aborts_land() {
  const std::atomic<long>* parked = detail::parked_waiter_count(io_);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int turn = 0; turn < 4 || (parked != nullptr && parked->load() != 0); ++turn) {
    auto turned = std::make_shared<std::promise<void>>();
    auto done = turned->get_future();
    asio::post(pool_.executor(), [turned] { turned->set_value(); });
    if (done.wait_until(give_up) != std::future_status::ready) return;
    if (parked != nullptr && parked->load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (std::chrono::steady_clock::now() >= give_up) return;
  }
}

void Runtime::shutdown() {
  if (!on_runtime_thread()) {
    bool running;
    {
      std::lock_guard lock(shutdown_mutex_);
      running = !stopped_;
    }
    if (running) let_posted_aborts_land();
  }
  std::lock_guard lock(shutdown_mutex_);
  if (!stopped_) {
    stopped_ = true;
    pool_.stop();  // before the io_context stops, so that no worker takes the reactor again
    io_work_.reset();
    blocking_work_.reset();
    io_.stop();
    blocking_io_.stop();
  }
  if (on_runtime_thread()) return;
  for (auto* pool : {&workers_, &blocking_}) {
    for (auto& t : *pool) {
      if (t.joinable()) t.join();
    }
  }
  joined_.store(true, std::memory_order_release);
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

asio::awaitable<int> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int s : signals) set.add(s);
  int number = co_await set.async_wait(asio::use_awaitable);
  co_return number;
}

}  // namespace vantrel_runtime
