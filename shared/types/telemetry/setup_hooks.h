// Internal: how logging set-up asks the telemetry configuration for its export sinks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/types/telemetry/dispatch.h"

namespace vantrel_types::logging::detail {
// Appends the trace-export, log-export and error-report sinks the configuration asks for.
void add_telemetry_sinks(const std::string& component, std::vector<std::unique_ptr<Sink>>& sinks);
}  // namespace vantrel_types::logging::detail
