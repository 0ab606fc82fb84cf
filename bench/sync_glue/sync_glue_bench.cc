// The round coalescer under 10 000 requests from 16 threads, and SetVantrelSyncJwt while a 2 s round
// holds the checkpoint lock.
//
// The coalescer: a round takes 200 ms; the burst is issued while the first runs. Every ticket must be
// answered by a round that began after the request, and the burst must cost at most two rounds (the
// one running and the one its requests fold into). Both are counted and a breach fails the run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "daemon/server/cloud/round_coalescer.h"
#include "daemon/server/tests/server_fixture.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/runtime.h"
#include "sync/state/checkpoint.h"

namespace {

namespace rc = vantrel_daemon_server::round_coalescer;
using namespace std::chrono_literals;

struct Req {
  std::uint64_t seq = 0;
};
struct Out {
  std::uint64_t began = 0;
};

void BM_CoalescerBurst(benchmark::State& st) {
  vantrel_runtime::Runtime rt({.name = "coalescer-bench", .worker_threads = 4});
  vantrel_runtime::SystemClock clock;
  std::atomic<std::uint64_t> events{1};
  std::atomic<int> rounds{0};
  rc::Coalescer<Req, Out> coalescer(rt.executor(), [&](std::vector<Req>) -> asio::awaitable<Out> {
    Out out{events.fetch_add(1)};
    rounds.fetch_add(1);
    co_await clock.sleep_for(200ms);
    co_return out;
  });
  constexpr int kThreads = 16;
  constexpr int kPerThread = 625;
  std::int64_t late = 0, max_rounds = 0;
  for (auto _ : st) {
    rounds = 0;
    // A round is running when the burst starts.
    auto first = coalescer.request(Req{events.fetch_add(1)});
    while (rounds.load() == 0) std::this_thread::yield();
    std::vector<std::vector<std::pair<std::uint64_t, rc::Ticket<Out>>>> tickets(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        tickets[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
          const std::uint64_t seq = events.fetch_add(1);
          tickets[t].emplace_back(seq, coalescer.request(Req{seq}));
        }
      });
    for (auto& th : threads) th.join();
    rt.block_on([&]() -> asio::awaitable<void> {
      (void)co_await first.outcome();
      for (auto& per : tickets)
        for (auto& [seq, ticket] : per) {
          auto out = co_await ticket.outcome();
          if (!out || out->began <= seq) ++late;
        }
    }());
    max_rounds = std::max<std::int64_t>(max_rounds, rounds.load());
  }
  st.counters["rounds_per_burst_max"] = static_cast<double>(max_rounds);
  st.counters["tickets_not_answered_by_a_later_round"] = static_cast<double>(late);
  if (max_rounds > 2 || late != 0)
    st.SkipWithError("a burst cost more than two rounds, or a ticket was answered early");
  rt.shutdown();
}
BENCHMARK(BM_CoalescerBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The hand-off waits behind a round's checkpoint lock (it must: its checks, reset and store never
// interleave with a round); what it costs beyond the lock is what this prints.
void BM_SetJwtBehindA2SecondRound(benchmark::State& st) {
  vantrel_daemon_server::testing::InstanceDir dir;
  const auto checkpoint = dir.data("vantrel_sync_state.json");
  vantrel_daemon_server::testing::ServerFixture fixture(
      "set-jwt-bench", [&](vantrel_daemon_server::ServerEnv& env) { env.sync_checkpoint = checkpoint; });
  vantrel_runtime::SystemClock clock;
  int n = 0;
  for (auto _ : st) {
    std::atomic<bool> held{false};
    std::thread round([&] {
      fixture.runtime().block_on([&]() -> asio::awaitable<void> {
        auto lock = co_await vantrel_sync::state::CheckpointLock::acquire_at(checkpoint);
        held = true;
        co_await clock.sleep_for(2s);
      }());
    });
    while (!held) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    vantrel_daemon_server::Request<vantrel_daemon_server::pb::SetVantrelSyncJwtRequest> q;
    q.message.set_jwt("");  // signed out: the hand-off's own work is the smallest
    q.message.set_interactive(++n % 2 == 0);
    auto answer = fixture.run(fixture.server().set_vantrel_sync_jwt(std::move(q)));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    round.join();
    if (!answer) st.SkipWithError(answer.error().error_message().c_str());
    st.SetIterationTime(ms / 1000.0);
    st.counters["latency_ms"] = ms;
    std::printf("SetVantrelSyncJwt behind a 2 s round: %.1f ms (%.1f ms beyond the round)\n", ms,
                ms - 2000.0);
  }
}
BENCHMARK(BM_SetJwtBehindA2SecondRound)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
