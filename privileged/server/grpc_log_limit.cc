#include "privileged/server/grpc_log_limit.h"

#include <grpc/support/log.h>

#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::grpc_log_limit {

namespace {
constexpr std::string_view kOtherCauses = "(other causes)";
// Never freed: gRPC's threads may log until the process is gone.
Limiter* installed = nullptr;

void limited_bridge(gpr_log_func_args* args) {
  if (args == nullptr) return;
  using vantrel_types::logging::Level;
  Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::Error
                : args->severity == GPR_LOG_SEVERITY_INFO ? Level::Info
                                                          : Level::Debug;
  constexpr std::string_view kTarget = "grpc";
  if (!vantrel_types::logging::enabled(level, kTarget)) return;
  std::string_view message = args->message ? args->message : "";
  unsigned line = args->line > 0 ? static_cast<unsigned>(args->line) : 0;
  if (level != Level::Error || !installed) {
    vantrel_types::logging::emit_at(level, kTarget, message, {}, args->file, line);
    return;
  }
  auto held = installed->admit(message);
  if (!held) return;
  if (*held == 0) {
    vantrel_types::logging::emit_at(level, kTarget, message, {}, args->file, line);
  } else {
    vantrel_types::logging::emit_at(level, kTarget, message, {{"suppressed", *held}}, args->file, line);
  }
}
}  // namespace

Limiter::Limiter(vantrel_runtime::Clock& clock, std::chrono::seconds window, std::size_t max_causes)
    : clock_(clock), window_(window), max_causes_(max_causes) {}

std::optional<std::uint64_t> Limiter::admit(std::string_view cause) {
  auto now = clock_.now_steady();
  std::lock_guard lock(mutex_);
  // Causes not seen for a whole window are forgotten, so the table stays small.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.written >= window_ && it->second.held == 0)
      it = entries_.erase(it);
    else
      ++it;
  }
  auto it = entries_.find(cause);
  if (it == entries_.end()) {
    if (entries_.size() >= max_causes_) cause = kOtherCauses;
    it = entries_.find(cause);
    if (it == entries_.end()) {
      entries_.emplace(std::string(cause), Entry{now, 0});
      return 0;
    }
  }
  Entry& e = it->second;
  if (now - e.written < window_) {
    ++e.held;
    return std::nullopt;
  }
  std::uint64_t held = e.held;
  e = Entry{now, 0};
  return held;
}

void install(vantrel_runtime::Clock& clock) {
  installed = new Limiter(clock);
  gpr_set_log_function(limited_bridge);
}

}  // namespace vantrel_privileged::grpc_log_limit
