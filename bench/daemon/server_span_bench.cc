// The cost of a call's "grpc.server" span as the daemon's stub opens and closes it: with no sink
// that records it (the fast path: nothing is built), and with a console sink at INFO, which records
// every span of the call.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/json_line.h"

namespace {

namespace logging = vantrel_types::logging;
namespace trace = vantrel_types::telemetry::grpc;

constexpr std::string_view kPath = "/vantrel_daemon_protobuf.ProfileService/GetProfile";

void install(std::string_view filter) {
  std::vector<std::unique_ptr<logging::Sink>> sinks;
  sinks.push_back(logging::make_line_sink(*logging::Filter::parse(filter), [](std::string_view) {}));
  logging::replace_dispatcher_for_test(std::make_unique<logging::Dispatcher>(std::move(sinks)));
}

void open_and_close(benchmark::State& state, bool with_trace) {
  const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string user_agent = "grpc-c++/1.51.1 grpc-c/29.0.0 (linux; chttp2)";
  std::multimap<grpc::string_ref, grpc::string_ref> metadata{{"user-agent", user_agent}};
  if (with_trace) metadata.emplace("traceparent", traceparent);
  for (auto _ : state) {
    auto span = trace::server_span(kPath, metadata);
    {
      auto entered = span.enter();
      benchmark::DoNotOptimize(span.is_enabled());
    }
    trace::record_status(span, 0, "", true);
    span.reset();
  }
}

void BM_ServerSpanNoSinkRecordsIt(benchmark::State& state) {
  install("warn");
  open_and_close(state, true);
  logging::replace_dispatcher_for_test(nullptr);
}
BENCHMARK(BM_ServerSpanNoSinkRecordsIt);

void BM_ServerSpanConsoleAtInfo(benchmark::State& state) {
  install("info");
  open_and_close(state, state.range(0) != 0);
  logging::replace_dispatcher_for_test(nullptr);
}
BENCHMARK(BM_ServerSpanConsoleAtInfo)->ArgName("traceparent")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
