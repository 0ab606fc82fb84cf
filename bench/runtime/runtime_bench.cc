// Figures for the substrate: broadcast throughput with several receiving tasks, the cost of
// spawning and finishing a task, and strict JSON parsing speed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "shared/runtime/broadcast.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/task_set.h"

using namespace vantrel_runtime;

namespace {

// One sender pushes messages through a broadcast channel to `receivers` tasks, each of which
// reads every message (the capacity is large enough that nobody lags).
void BM_BroadcastThroughput(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kMessages = 20'000;
  Runtime rt({.name = "bench", .worker_threads = 4, .blocking_threads = 1});
  for (auto _ : state) {
    BroadcastSender<std::uint64_t> tx(kMessages);
    TaskSet tasks(rt.executor());
    std::atomic<std::uint64_t> received{0};
    for (int r = 0; r < receivers; ++r) {
      tasks.spawn(
          "reader",
          [](BroadcastReceiver<std::uint64_t> rx, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
            while (true) {
              auto v = co_await rx.receive();
              if (!v) co_return;
              n.fetch_add(1, std::memory_order_relaxed);
            }
          }(tx.subscribe(), received));
    }
    for (int i = 0; i < kMessages; ++i) tx.send(static_cast<std::uint64_t>(i));
    { BroadcastSender<std::uint64_t> closing = std::move(tx); }
    tasks.wait_idle(std::chrono::minutes(1));
    benchmark::DoNotOptimize(received.load());
  }
  state.SetItemsProcessed(state.iterations() * kMessages * receivers);
  state.counters["receivers"] = receivers;
}
BENCHMARK(BM_BroadcastThroughput)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Spawning `batch` trivial tasks and waiting for all of them to end.
void BM_TaskSpawn(benchmark::State& state) {
  constexpr int kBatch = 1000;
  Runtime rt({.name = "bench", .worker_threads = 4, .blocking_threads = 1});
  TaskSet tasks(rt.executor());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) tasks.spawn("noop", []() -> asio::awaitable<void> { co_return; }());
    tasks.wait_idle(std::chrono::minutes(1));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TaskSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A bounded channel between two tasks.
void BM_ChannelPingThrough(benchmark::State& state) {
  constexpr int kMessages = 20'000;
  Runtime rt({.name = "bench", .worker_threads = 2, .blocking_threads = 1});
  for (auto _ : state) {
    auto [tx, rx] = make_channel<int>(64);
    TaskSet tasks(rt.executor());
    tasks.spawn("producer", [](ChannelSender<int> out) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) co_await out.send(i);
    }(std::move(tx)));
    rt.block_on([](ChannelReceiver<int>& in) -> asio::awaitable<void> {
      while (co_await in.receive()) {
      }
    }(rx));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelPingThrough)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseStrict(benchmark::State& state) {
  std::string doc = "[";
  for (int i = 0; i < 500; ++i) {
    if (i) doc += ",";
    doc +=
        R"({"id":"profile-)" + std::to_string(i) +
        R"(","name":"Focus","enabled":true,"priority":3,"entries":["a.example","b.example"],"until_unix":1700000000})";
  }
  doc += "]";
  for (auto _ : state) {
    auto v = parse_strict(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
