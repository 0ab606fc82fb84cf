#include "shared/types/telemetry/setup_hooks.h"

namespace vantrel_types::logging::detail {
void add_telemetry_sinks(const std::string&, std::vector<std::unique_ptr<Sink>>&) {}
}  // namespace vantrel_types::logging::detail
