// Every executable's one call to start structured logging and telemetry, and the stop at exit.
//
//   int main() {
//     vantrel_types::telemetry::consent::gate_on_consent(error_marker, diagnostics_marker);  // daemon
//     vantrel_types::logging::init_with_component("daemon");
//     ...
//     vantrel_types::logging::shutdown();
//   }
//
// Console lines are JSON objects, one per line, except on a console that is a terminal (or when
// VANTREL_CONSOLE=text): there a person reads them, and they take the short form of text_line.h, which
// shows notices (notice.h) and errors only, unless the filter names a target or its bare level is debug
// or trace. Local sinks (console, developer file, span timing) filter by the variable
// VANTREL_LOG (directive syntax of filter.h, default "info"). gRPC's own lines pass at WARN and above
// only, unless VANTREL_LOG names the "grpc" target. With VANTREL_DEV_LOG_DIR present, lines also go to
// "<dir>/<component>.jsonl" (always JSON) and closed spans are reported as "span_close" events. A sink
// that cannot start prints one line to standard error and the process runs without it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/json_line.h"

namespace vantrel_types::logging {

// The local filter's variable.
inline constexpr const char* kLogFilterVariable = "VANTREL_LOG";

// Console lines to standard output (short text lines when it is a terminal). Call once per process, early,
// before other threads log; a second call stops the process ("failed to set global default subscriber").
void init_with_component(std::string_view component);
// The same with console lines to standard error (for a process whose standard output is a protocol).
void init_with_component_to_stderr(std::string_view component);
// The same with a writer of the caller's choice; its lines are JSON.
void init_with_console(std::string_view component, LineWriter writer);
// Named after the running executable's file stem ("vantrel" when it has none).
void init();
std::string component_from_executable(std::string_view path);

using StopJob = std::function<void()>;
// Runs the jobs concurrently, one short-lived thread each; true when every started job finished
// within the budget. Jobs still running at the deadline go on in the background.
bool run_within(std::chrono::milliseconds budget, std::vector<StopJob> jobs);

// Flushes and stops the telemetry sinks (trace provider, log provider, error reporter) within 2 s;
// local logging keeps working. Returns whether every job finished in time (callers may ignore it).
bool shutdown();

// True when VANTREL_DEV_LOG_DIR exists in the environment, even empty.
bool dev_logging_enabled();

// Whether `fd` is the journal stream systemd connected to the service, as `journal_stream` (the
// value of JOURNAL_STREAM, "device:inode") names it. The console writes text lines there, not JSON.
bool is_journal_stream(int fd, const std::optional<std::string>& journal_stream);

}  // namespace vantrel_types::logging

namespace vantrel_types::telemetry {
// Stops every installed telemetry sink within `budget`.
bool shutdown_all(std::chrono::milliseconds budget);

// The telemetry sinks' stop jobs, registered by each sink when it installs. `job` receives the
// budget it may use.
enum class StopSlot { TraceProvider = 0, LogProvider = 1, ErrorReporter = 2 };
void register_stop_job(StopSlot slot, std::function<void(std::chrono::milliseconds)> job);
}  // namespace vantrel_types::telemetry
