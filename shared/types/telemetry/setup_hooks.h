// Internal: how logging set-up asks the telemetry configuration for its export sinks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/types/telemetry/dispatch.h"

namespace vantrel_types::logging::detail {
// Appends the trace-export, log-export and error-report sinks the configuration asks for.
void add_telemetry_sinks(const std::string& component, std::vector<std::unique_ptr<Sink>>& sinks);
// Routes gRPC's own log lines into the installed dispatcher (`most_verbose`: its most verbose level).
void route_library_logs(std::uint8_t most_verbose);
}  // namespace vantrel_types::logging::detail
