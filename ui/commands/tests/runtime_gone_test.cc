// The application's runtime goes at exit while its calls to the daemon are still ending: the
// completions gRPC delivers after that touch nothing of it. Its own binary, since the command
// library's runtime is installed once per process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "shared/runtime/runtime.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/testing/fake_profile_service.h"

namespace vantrel_ui_commands {
namespace {

namespace gc = grpc_client;
using namespace std::chrono_literals;
using testing::FakeProfileService;
using testing::Reply;

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

asio::awaitable<void> unary_call() {
  co_await gc::get_control_dns();
}

// The readers that have their stream (its forwarding task started).
std::atomic<std::size_t> readers_open{0};

asio::awaitable<void> stream_reader() {
  auto client = co_await gc::get_client();
  if (!client) co_return;
  auto stream = co_await gc::open_raw_stream(*client, "WatchActivation", std::string(), "watch");
  if (!stream) co_return;
  readers_open.fetch_add(1);
  while (co_await stream->items.receive()) {
  }
}

TEST(RuntimeGone, CallsThatEndAfterTheRuntimeIsGoneTouchNothingOfIt) {
  FakeProfileService daemon;
  ASSERT_TRUE(daemon.start());
  ::setenv("VANTREL_DAEMON_SOCK", daemon.socket_path().c_str(), 1);
  daemon.script("GetControlDns", Reply::silent());
  daemon.script("WatchActivation", Reply::stream({}, Reply::End::Hang));

  // The runtime lives in storage of its own, overwritten once it is destroyed: a completion that
  // still reaches it fails on the pattern at once instead of perhaps running on freed memory. Each
  // round builds the next runtime in the same place, which the installed handle then reaches again.
  alignas(vantrel_runtime::Runtime) static unsigned char storage[sizeof(vantrel_runtime::Runtime)];
  constexpr std::size_t kCalls = 64;
  constexpr std::size_t kStreams = 16;
  constexpr std::size_t kRounds = 24;  // the completions race the runtime's end: each round is one chance
  for (std::size_t round = 0; round < kRounds; ++round) {
    auto* runtime = new (storage) vantrel_runtime::Runtime({.name = "gone", .worker_threads = 2});
    if (round == 0) tasks::install_runtime({runtime->executor(), runtime->blocking_executor()});
    ASSERT_TRUE(*runtime->block_on(boxed(gc::get_client())));

    // Many calls at once, so that gRPC is still delivering their cancellations when the runtime goes.
    for (std::size_t i = 0; i < kCalls; ++i) tasks::spawn_tracked("call", unary_call());
    for (std::size_t i = 0; i < kStreams; ++i) tasks::spawn_tracked("reader", stream_reader());
    ASSERT_TRUE(daemon.wait_for_calls("GetControlDns", (round + 1) * kCalls));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (readers_open.load() < (round + 1) * kStreams && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(readers_open.load(), (round + 1) * kStreams);

    // The shell's exit: abort every task (which cancels its call), wait for them, let the runtime go.
    tasks::abort_background_tasks();
    ASSERT_TRUE(tasks::wait_background_idle(10s));
    runtime->~Runtime();
    std::memset(storage, 0xA5, sizeof storage);
    std::this_thread::sleep_for(100ms);  // the cancelled calls' completions come and go
  }
}

}  // namespace
}  // namespace vantrel_ui_commands
