#include <mutex>

#include "shared/types/telemetry/errors.h"

namespace vantrel_types::telemetry::errors {
namespace {
std::mutex g_gate_mu;
std::optional<std::filesystem::path> g_gate;
}  // namespace

void set_gate(std::optional<std::filesystem::path> marker) {
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(marker);
}

std::optional<std::filesystem::path> configured_gate() {
  std::lock_guard lock(g_gate_mu);
  return g_gate;
}

void install_panic_hook() {}
bool flush(std::chrono::milliseconds) {
  return true;
}

}  // namespace vantrel_types::telemetry::errors
