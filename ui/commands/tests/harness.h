// What the daemon-client tests share: one runtime for the test binary (installed as the library's
// runtime), a blocking runner, an emitter that records events, a signed-out UI context, and a
// fixture that points the client at a fresh fake daemon.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "shared/runtime/clock.h"
#include "shared/runtime/runtime.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/dispatch/dispatch.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/testing/fake_profile_service.h"

namespace vantrel_ui_commands {
inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "error ") << a.value.dump();
}
}  // namespace vantrel_ui_commands

namespace vantrel_ui_commands::testing {

inline vantrel_runtime::Runtime& test_runtime() {
  static auto* rt = [] {
    auto* r =
        new vantrel_runtime::Runtime({.name = "uicmd-test", .worker_threads = 4, .blocking_threads = 8});
    tasks::install_runtime({r->executor(), r->blocking_executor()});
    return r;
  }();
  return *rt;
}

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    test_runtime().block_on(std::move(task));
  } else {
    return std::move(*test_runtime().block_on(boxed(std::move(task))));
  }
}

// A task started on a strand of the test runtime, with its result to come.
template <class T>
class Pending {
 public:
  explicit Pending(std::future<std::optional<T>> f) : future_(std::move(f)) {}
  bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  T get() { return std::move(*future_.get()); }

 private:
  std::future<std::optional<T>> future_;
};

template <class T>
Pending<T> start(asio::awaitable<T> task) {
  return Pending<T>(
      asio::co_spawn(asio::make_strand(test_runtime().executor()), boxed(std::move(task)), asio::use_future));
}

template <class T>
bool ready(Pending<T>& p, std::chrono::milliseconds wait = std::chrono::milliseconds(100)) {
  return p.ready(wait);
}

struct Event {
  std::string name;
  nlohmann::json payload;
  std::string text;  // the payload as the page receives it, keys in their emitted order
};

class RecordingEmitter : public uictx::UiEmitter {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lock(mutex_);
    auto text = payload.dump();
    events_.push_back({std::string(event), nlohmann::json(std::move(payload)), std::move(text)});
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Nobody signed in; the watches deliver to `emitter`.
class SignedOutCtx : public uictx::UiCtx {
 public:
  explicit SignedOutCtx(std::shared_ptr<uictx::UiEmitter> emitter) : emitter_(std::move(emitter)) {}
  asio::awaitable<uictx::Outcome<void>> ensure_session() override { co_return uictx::Outcome<void>{}; }
  asio::awaitable<uictx::Outcome<std::string>> auth_jwt() override {
    co_return std::unexpected(std::string("not signed in"));
  }
  asio::awaitable<std::optional<std::string>> auth_jwt_if_signed_in() override { co_return std::nullopt; }
  asio::awaitable<uictx::Outcome<void>> forget_session() override { co_return uictx::Outcome<void>{}; }
  asio::awaitable<void> watch_profile(std::string id) override {
    co_await uictx::start_watching_profile(std::move(id), emitter_);
  }
  asio::awaitable<void> restart_profile_watch(std::string id, std::string_view reason) override {
    co_await uictx::restart_profile_activation_watch(std::move(id), reason, emitter_);
  }
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    emitter_->emit(event, std::move(payload));
  }

 private:
  std::shared_ptr<uictx::UiEmitter> emitter_;
};

// Invokes `name` through `dispatcher` and waits for the answer.
inline Answer invoke(Dispatcher& dispatcher, std::string name,
                     nlohmann::json args = nlohmann::json::object()) {
  std::promise<Answer> done;
  auto got = done.get_future();
  Invocation inv;
  inv.name = std::move(name);
  inv.body = InvokeBody::of_json(std::move(args));
  inv.answer = [&done](Answer a) { done.set_value(std::move(a)); };
  handle_invocation(dispatcher, std::move(inv));
  if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Answer::error("no answer");
  return got.get();
}

// A fresh fake daemon that the client connects to; the client cache and push cache start empty.
class FakeDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test_runtime();
    ASSERT_TRUE(daemon.start());
    ::setenv("VANTREL_DAEMON_SOCK", daemon.socket_path().c_str(), 1);
    ::unsetenv("GRPC_SERVER_ADDRESS");
    run(grpc_client::reset_grpc_client_cache());
    run(grpc_client::invalidate_vantrel_jwt_push_cache());
  }
  static asio::awaitable<void> clear_registry() {
    auto registry = uictx::stream_registry();
    auto guard = co_await registry->mutex.lock();
    registry->entries.clear();
  }
  void TearDown() override {
    run(clear_registry());
    tasks::abort_background_tasks();
    tasks::wait_background_idle(std::chrono::seconds(10));
    tasks::set_clock(nullptr);
    daemon.stop();
    run(grpc_client::reset_grpc_client_cache());
  }

  // Stops the daemon and waits until the cached client's channel has seen its connection go: a
  // call made after the next start then reconnects instead of going out on the dead connection
  // (which, on a loaded machine, gRPC may not have noticed yet).
  void stop_daemon_and_wait_until_noticed() {
    daemon.stop();
    auto client = run(grpc_client::get_client());
    if (!client) return;
    const auto& channel = client->channel();
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    while (channel->GetState(false) == GRPC_CHANNEL_READY &&
           channel->WaitForStateChange(GRPC_CHANNEL_READY, deadline)) {
    }
  }

  // A fake clock for the library's time limits, alive until the tasks using it have ended.
  vantrel_runtime::FakeClock& use_fake_clock() {
    tasks::set_clock(&fake_clock);
    return fake_clock;
  }

  FakeProfileService daemon;
  vantrel_runtime::FakeClock fake_clock;
};

// The daemon-backed commands registered in a dispatcher of their own, signed out, against the fake
// daemon; `request` and `last` read back what a command sent.
class DaemonCommandsTest : public FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    auto bodies = std::make_shared<CommandBodies>();
    uicmd::register_daemon_commands(*bodies, std::make_shared<SignedOutCtx>(emitter), emitter);
    dispatcher = std::make_unique<Dispatcher>(test_runtime().executor(), bodies);
  }
  Answer invoke(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return testing::invoke(*dispatcher, std::move(name), std::move(args));
  }
  template <class M>
  M request(const std::string& method, std::size_t i = 0) {
    M m;
    m.ParseFromString(daemon.requests(method).at(i));
    return m;
  }
  template <class M>
  M last(const std::string& method) {
    M m;
    m.ParseFromString(daemon.requests(method).back());
    return m;
  }

  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace vantrel_ui_commands::testing
