#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/errors.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/setup_hooks.h"

namespace vantrel_types::logging::detail {

void add_telemetry_sinks(const std::string& component, std::vector<std::unique_ptr<Sink>>& sinks) {
  auto cfg = telemetry::config::TelemetryConfig::for_component(component);
  if (cfg.export_) {
    if (auto trace = telemetry::otel::layer_with(component, *cfg.export_)) {
      sinks.push_back(telemetry::otel::make_carry_sink());
      sinks.push_back(std::move(trace));
    }
  }
  if (cfg.errors) {
    if (auto errors = telemetry::errors::layer(component, *cfg.errors)) sinks.push_back(std::move(errors));
  }
}

}  // namespace vantrel_types::logging::detail
