// Error reports: the process's error-level events and crashes become rate-limited exception
// events of the analytics service, behind the error-report consent. Reports carry no message text.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_types::telemetry::errors {

// The error-report consent marker. Reports leave only while it exists as a regular file (and its
// destination beside it says production); with no marker installed, or an empty path, nothing is
// reported whatever the credential, so every executable that has no consent of its own sends none.
void set_gate(std::optional<std::filesystem::path> marker);
std::optional<std::filesystem::path> configured_gate();

// Reports an uncaught exception or std::terminate as a "panic" (once per process; keeps and
// then calls the handler installed before).
void install_panic_hook();

// Flushes the started reporter; true when everything queued before the call was processed.
bool flush(std::chrono::milliseconds timeout);

}  // namespace vantrel_types::telemetry::errors

#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_types::telemetry::errors {

// The error-report sink, or nothing (reporting off; a start-up failure prints one line).
std::unique_ptr<logging::Sink> layer(std::string_view component, const config::ErrorReportConfig& cfg);
// Tests only: stops and forgets the started reporter.
void reset_for_test();

}  // namespace vantrel_types::telemetry::errors
