// Costs of the logging call sites: a filtered-out event, a console JSON line, a span open/close.
#include <benchmark/benchmark.h>

#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/log.h"

namespace {

using namespace vantrel_types::logging;

// A console sink whose writer discards lines (the formatting is what is measured).
void install(std::string_view filter) {
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(make_line_sink(*Filter::parse(filter),
                                 [](std::string_view line) { benchmark::DoNotOptimize(line.data()); }));
  replace_dispatcher_for_test(std::make_unique<Dispatcher>(std::move(sinks)));
}

void BM_FilteredOutEvent(benchmark::State& state) {
  install("info");
  int n = 0;
  for (auto _ : state) {
    VLOG_DEBUG("vantrel_core::compile", "not shown", {"n", ++n}, {"path", "/some/path"});
  }
}
BENCHMARK(BM_FilteredOutEvent);

void BM_FilteredOutByTarget(benchmark::State& state) {
  install("warn,vantrel_core::lock=debug");
  for (auto _ : state) {
    VLOG_INFO("vantrel_core::compile", "not shown", {"n", 1});
  }
}
BENCHMARK(BM_FilteredOutByTarget);

void BM_ConsoleJsonLine(benchmark::State& state) {
  install("info");
  int n = 0;
  for (auto _ : state) {
    VLOG_INFO("vantrel_core::compile", "compiled profiles", {"profiles", ++n}, {"changed", true},
              {"path", "/Users/me/Library/Application Support/x"});
  }
}
BENCHMARK(BM_ConsoleJsonLine);

void BM_SpanOpenClose(benchmark::State& state) {
  install("info");
  for (auto _ : state) {
    Span span("vantrel_core::compile", "compile", {Field::empty("otel.status_code"), {"profiles", 3}});
    benchmark::DoNotOptimize(span.id());
  }
}
BENCHMARK(BM_SpanOpenClose);

void BM_DisabledSpan(benchmark::State& state) {
  install("info");
  for (auto _ : state) {
    Span span(Level::Trace, "vantrel_daemon_shared::store_file", "store_file.sync", {{"of", "contents"}});
    benchmark::DoNotOptimize(span.is_enabled());
  }
}
BENCHMARK(BM_DisabledSpan);

}  // namespace

BENCHMARK_MAIN();
