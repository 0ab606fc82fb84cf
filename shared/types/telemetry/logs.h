// Log export: structured-logging events that pass the log-export filter become OpenTelemetry log
// records, batched and sent over OTLP/HTTP with protobuf bodies. Standard mode scrubs values;
// strict mode keeps only a call-site body and allow-listed attributes, and `StrictLogGuard`
// refuses any record that would carry more and replaces trace and span ids by keyed ones.
//
// Logging set-up creates the sink once per process with `layer`; telemetry shutdown flushes and
// stops the installed provider within its budget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"
#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/export_pipeline.h"
#include "shared/types/telemetry/http_client.h"
#include "shared/types/telemetry/id_key.h"
#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry::logs {

// The default export filter when the configured directives are missing or do not parse.
inline constexpr std::string_view kDefaultFilter = "warn,vantrel=info";
// Message bodies longer than this many characters are shortened.
inline constexpr std::size_t kMaxBodyChars = 16384;
// Trace-flags bit (ours, never sent) marking a record whose trace id is already keyed.
inline constexpr std::uint8_t kMappedFlag = 0x80;

// One log record as the processors and the exporter see it.
struct LogRecord {
  std::chrono::system_clock::time_point time;
  std::chrono::system_clock::time_point observed_time;
  std::uint8_t severity_number = 0;  // 1, 5, 9, 13, 17 for TRACE .. ERROR
  std::string severity_text;
  std::string target;  // sent as the record's instrumentation scope name
  std::string event_name;
  std::optional<std::string> body;
  std::vector<Attr> attrs;
  // Trace context of the nearest span; absent when the event belongs to no known span.
  bool has_trace = false;
  u128 trace_id = 0;
  std::uint64_t span_id = 0;
  std::uint8_t flags = 0;
};

std::uint8_t severity_number(logging::Level level);

// The values of one event's fields, collected once. A field named "message" replaces the
// message; fields named "log.*" are dropped; unsigned values of 2^63 and more become decimal text.
struct Fields {
  std::optional<std::string> message;
  std::vector<Attr> entries;

  void push(std::string_view name, const logging::FieldValue& value);
  static Fields collect(const logging::Event& event);
};

// Turns one event into a record (without emitting it). Nothing when the event must not be
// exported: a pipeline target, or a record of a quiet trace. `strict` selects the strict form.
std::optional<LogRecord> record_for(const logging::Event& event, bool strict);

// The chain between the layer and the exporter. Every call may come from any thread.
class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  virtual void emit(LogRecord record) = 0;
  virtual bool force_flush(std::chrono::milliseconds timeout) = 0;
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

}  // namespace vantrel_types::telemetry::logs

template <>
struct vantrel_types::telemetry::pipeline::RecordEntry<vantrel_types::telemetry::logs::LogProcessor> {
  using Record = logs::LogRecord;
  static void send(logs::LogProcessor& p, logs::LogRecord r) { p.emit(std::move(r)); }
  template <class Base>
  class Taking : public Base {
   public:
    using Base::Base;
    void emit(logs::LogRecord r) final { take(std::move(r)); }
    virtual void take(logs::LogRecord r) = 0;
  };
};

namespace vantrel_types::telemetry::logs {

// Sends batches somewhere; runs on the batch processor's export thread only.
using LogExporter = pipeline::Exporter<LogRecord>;

// Serialises records to an ExportLogsServiceRequest (one scope per target, in first-seen order).
std::string encode_logs(const std::vector<Attr>& resource, const std::vector<LogRecord>& records);
std::unique_ptr<LogExporter> otlp_http_log_exporter(std::string endpoint,
                                                    std::map<std::string, std::string> headers,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::vector<Attr> resource);

// Enforces the strict policy on records that leave the machine: a record whose body is not a
// call-site body, or with any attribute the strict policy would drop or change, is dropped whole
// and counted. Accepted records get keyed trace and span ids (the trace id stays when the
// record's mapped bit says it is already keyed) and the mapped bit cleared.
class StrictLogGuard final : public pipeline::Forwarding<LogProcessor> {
 public:
  StrictLogGuard(std::unique_ptr<LogProcessor> inner, policy::IdKey ids)
      : Forwarding(std::move(inner)), ids_(std::move(ids)) {}

  void emit(LogRecord record) override;

  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  std::string debug() const;  // shows the refused count, never the key

 private:
  policy::IdKey ids_;
  std::atomic<std::uint64_t> refused_{0};
};

// The installed export chain: batch processor (OTEL_BLRP_* settings), optional guard and gate.
class LogProvider {
 public:
  explicit LogProvider(std::unique_ptr<LogProcessor> chain) : chain_(std::move(chain)) {}
  LogProvider(const LogProvider&) = delete;
  LogProvider& operator=(const LogProvider&) = delete;
  void emit(LogRecord record) { chain_->emit(std::move(record)); }
  bool force_flush(std::chrono::milliseconds t) { return chain_->force_flush(t); }
  bool shutdown(std::chrono::milliseconds t) { return chain_->shutdown(t); }

 private:
  std::unique_ptr<LogProcessor> chain_;
};

// Builds the provider over `client` (or over `exporter` when given, for tests). With `desktop`
// and OTEL_BLRP_SCHEDULE_DELAY unset the batch delay is 5 s. With a gate check, batches are
// checked against the gate before they are sent, records are guarded and dropped while the gate
// is closed; with only `cfg.strict`, records are guarded. Error text when the exporter cannot be
// built.
vantrel_runtime::Result<std::shared_ptr<LogProvider>> otlp_provider_over(
    std::string_view component, const config::LogExportConfig& cfg, std::shared_ptr<HttpClient> client,
    bool desktop, std::shared_ptr<diagnostics::GateCheck> check,
    std::unique_ptr<LogExporter> exporter = nullptr);

// A built log export: its layer (the sink) and the pipeline behind it, not yet the process's.
struct LogPipeline {
  std::unique_ptr<logging::Sink> layer;
  std::shared_ptr<LogProvider> provider;
  bool gated = false;  // its records leave only while the diagnostics gate is open
};
// Makes the exporter a pipeline sends through; one that gives nothing means the OTLP/HTTP exporter.
using LogExporterFactory = std::function<std::unique_ptr<LogExporter>()>;

// Builds the log export for `component`, or nothing: refused for a non-loopback endpoint without a
// gate ("vantrel telemetry: logs export to a non-loopback endpoint is server-only; disabled", once
// per process), or the exporter failed to build or threw while being built (one line each on
// standard error). Nothing is installed.
std::optional<LogPipeline> log_pipeline(std::string_view component, const config::LogExportConfig& cfg,
                                        const LogExporterFactory& factory = {});
// Makes `pipeline` the process's log export: true when stored; false when one is stored already,
// and then the given pipeline's provider is shut down (1 s).
bool install(const LogPipeline& pipeline);
// True when the installed log export is governed by a diagnostics gate.
bool installed_gated();

// The log-export sink, or nothing (export off: refused for a non-loopback endpoint without a
// gate, the exporter failed to build, or a provider is already installed in this process; the
// first two print one "vantrel telemetry: " line). Installs the provider for shutdown.
// `exporter` replaces the OTLP/HTTP exporter (tests).
std::unique_ptr<logging::Sink> layer(std::string_view component, const config::LogExportConfig& cfg,
                                     std::unique_ptr<LogExporter> exporter = nullptr);

bool installed();
// Flushes the installed provider; true when there is none or it finished in time.
bool force_flush(std::chrono::milliseconds timeout);
// Tests only: shuts the installed provider down and forgets it.
void uninstall_for_test();

}  // namespace vantrel_types::telemetry::logs
