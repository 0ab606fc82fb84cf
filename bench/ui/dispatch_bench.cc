// One page call through the command dispatch, without the window: an at-once command answered on
// the calling thread, and a spawned one answered from the runtime.
#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>
#include <future>

#include "shared/runtime/runtime.h"
#include "ui/commands/dispatch/dispatch.h"

namespace {

using namespace vantrel_ui_commands;

void BM_InvokeAtOnce(benchmark::State& state) {
  vantrel_runtime::Runtime runtime;
  Dispatcher dispatcher(runtime.executor(), std::make_shared<CommandBodies>());
  for (auto _ : state) {
    Answer got;
    Invocation inv;
    inv.name = "cancel_oidc_login_command";
    inv.answer = [&](Answer a) { got = std::move(a); };
    handle_invocation(dispatcher, std::move(inv));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_InvokeAtOnce);

void BM_InvokeSpawnedRoundTrip(benchmark::State& state) {
  vantrel_runtime::Runtime runtime;
  auto bodies = std::make_shared<CommandBodies>();
  (void)bodies->add_spawned("get_profile_command", [](CallContext ctx) -> asio::awaitable<Answer> {
    co_return Answer::success(ctx.args["id"]);
  });
  Dispatcher dispatcher(runtime.executor(), bodies);
  for (auto _ : state) {
    std::promise<Answer> done;
    Invocation inv;
    inv.name = "get_profile_command";
    inv.body = InvokeBody::of_json({{"id", "p1"}, {"vnTraceId", "0123456789abcdef"}});
    inv.answer = [&](Answer a) { done.set_value(std::move(a)); };
    handle_invocation(dispatcher, std::move(inv));
    benchmark::DoNotOptimize(done.get_future().get());
  }
}
BENCHMARK(BM_InvokeSpawnedRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
