// Costs of log export on the logging thread (turning an event into a record, standard and strict,
// and the strict guard) and on the export thread (encoding a full batch of 512 records).
#include <benchmark/benchmark.h>

#include "shared/types/telemetry/logs.h"
#include "shared/types/telemetry/otel.h"

namespace {

using namespace vantrel_types;
using namespace vantrel_types::telemetry;

struct Discard final : logs::LogProcessor {
  void emit(logs::LogRecord r) override { benchmark::DoNotOptimize(r.body); }
  bool force_flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
};

const logging::Field kFields[] = {{"profiles", 3},
                                  {"kind", "reading"},
                                  {"path", "/Users/me/Library/Application Support/x"},
                                  {"url.full", "https://example.org/p?token=abc"}};

logging::Event warn_event(std::string_view message) {
  return logging::Event{logging::Level::Warn,
                        "vantrel_daemon::store",
                        message,
                        kFields,
                        "/src/vantrel/daemon/backend/store.cc",
                        120,
                        nullptr,
                        std::chrono::system_clock::now()};
}

void BM_RecordStandard(benchmark::State& state) {
  auto e = warn_event("store write slow");
  for (auto _ : state) benchmark::DoNotOptimize(logs::record_for(e, false));
}
BENCHMARK(BM_RecordStandard);

void BM_RecordStrictThroughGuard(benchmark::State& state) {
  logs::StrictLogGuard guard(std::make_unique<Discard>(), *policy::IdKey::parse(std::string(64, '7')));
  auto e = warn_event("store write slow");
  for (auto _ : state) {
    auto rec = logs::record_for(e, true);
    rec->has_trace = true;
    rec->trace_id = 0x1234;
    rec->span_id = 0x99;
    guard.emit(std::move(*rec));
  }
}
BENCHMARK(BM_RecordStrictThroughGuard);

void BM_RecordLongMessage(benchmark::State& state) {
  std::string message(20000, 'a');
  auto e = warn_event(message);
  for (auto _ : state) benchmark::DoNotOptimize(logs::record_for(e, false));
}
BENCHMARK(BM_RecordLongMessage);

void BM_EncodeBatch512(benchmark::State& state) {
  std::vector<logs::LogRecord> batch(512, *logs::record_for(warn_event("store write slow"), false));
  for (auto& r : batch) {
    r.has_trace = true;
    r.trace_id = 0x1234;
    r.span_id = 0x99;
  }
  auto resource = otel::resource("daemon", "development");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = logs::encode_logs(resource, batch);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeBatch512);

}  // namespace
