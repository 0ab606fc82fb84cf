// Entry points for hosts that embed the library: a subscriber that hands finished JSON lines to a
// host sink, a one-shot self-test event, UI span closes, and taking UI trace keys out of a payload.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_types::logging {

class MobileLogSink {
 public:
  virtual ~MobileLogSink() = default;
  // One finished line without its line break; called from any thread.
  virtual void deliver_line(std::string_view line) = 0;
};

class Dispatcher;

// The subscriber init_mobile installs: the level filter of the standard filter variable ("info" when
// unset or invalid), one JSON line a event handed to `sink` without its line break (invalid UTF-8
// replaced), and span timings on top.
std::unique_ptr<Dispatcher> mobile_subscriber(std::shared_ptr<MobileLogSink> sink);
// Installs the host-sink subscriber once per process; true when it became the process's one.
bool init_mobile(std::shared_ptr<MobileLogSink> sink);
// Emits the WARN self-test event at most once per `done` flag; true when this call claimed it.
bool sink_selftest(std::atomic<bool>& done, std::string_view lib, bool installed);

// Logs "ui_span_close" under "vantrel::ui" and exports the span when diagnostics allow.
void ui_span_close_triggered(std::string_view name, std::optional<double> duration_ms,
                             std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                             std::optional<std::string_view> error);
inline void ui_span_close(std::string_view name, std::optional<double> duration_ms,
                          std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                          std::optional<std::string_view> error) {
  ui_span_close_triggered(name, duration_ms, start_unix_ms, trace_id16, ok, error);
}

}  // namespace vantrel_types::logging

namespace vantrel_types::telemetry {

void export_root_span(std::string_view name, std::optional<double> start_unix_ms, std::string_view trace_id16,
                      bool ok, double duration_ms);

namespace ui_trace {
struct UiTraceKeys {
  std::optional<std::string> trace_id;
  std::string payload;
  bool quiet = false;
  // Removes `vnTraceId` and `vnTraceQuiet` from a JSON object payload.
  static UiTraceKeys take(std::string_view payload);
};
}  // namespace ui_trace

}  // namespace vantrel_types::telemetry
