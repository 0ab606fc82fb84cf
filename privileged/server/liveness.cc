#include "privileged/server/liveness.h"

#include <chrono>

#include "privileged/server/step_spans.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged {
namespace {
constexpr std::string_view kTarget = "vantrel_privileged";
}

std::uint64_t unix_now_ms(const vantrel_runtime::Clock& clock) {
  std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

DaemonLiveness::DaemonLiveness(std::shared_ptr<vantrel_privileged::dns_proxy::SharedPatterns> patterns,
                               std::shared_ptr<vantrel_privileged::dns_proxy::RemapTable> remaps,
                               std::shared_ptr<vantrel_platform::resolver::SystemResolver> resolver,
                               const vantrel_runtime::Clock& clock)
    : patterns_(std::move(patterns)),
      remaps_(std::move(remaps)),
      resolver_(std::move(resolver)),
      clock_(clock) {}

void DaemonLiveness::clear_dns_policy_inner() {
  auto span = step_spans::dns_policy_clear();
  auto entered = span.enter();
  patterns_->clear();
  remaps_->clear();
  policy_active_.store(false);
  if (auto r = resolver_->flush_cache(); !r)
    VLOG_WARN(kTarget, "failed to flush system DNS cache", {"context", "daemon_liveness_flush"},
              {"error", r.error().message});
}

void DaemonLiveness::watchdog_tick(const std::function<void()>& restore) {
  bool lock = lock_held_.load();
  std::uint64_t last = last_seen_ms_.load();
  if (last == 0) return;
  std::uint64_t now = unix_now_ms(clock_);
  std::uint64_t silence = now > last ? now - last : 0;
  if (silence <= kSilenceLimitMs) {
    held_reported_ = false;
    restored_ = false;
    return;
  }
  if (lock) {
    if (!held_reported_) {
      vantrel_types::logging::Span span(kTarget, "helper.watchdog",
                                        {{"outcome", "held"}, {"elapsed_ms", silence}});
      VLOG_WARN(kTarget,
                "privileged helper: daemon heartbeat stale but a profile is locked; HOLDING enforcement (not "
                "restoring)",
                {"age_ms", silence});
      held_reported_ = true;
    }
    return;
  }
  held_reported_ = false;
  std::optional<vantrel_types::logging::Span> span;
  if (!restored_) {
    span.emplace(kTarget, "helper.watchdog",
                 std::initializer_list<vantrel_types::logging::Field>{{"outcome", "restored"},
                                                                      {"elapsed_ms", silence}});
    restored_ = true;
  }
  if (policy_active_.load()) {
    VLOG_WARN(kTarget, "privileged helper: daemon heartbeat stale; clearing DNS policy + restoring",
              {"age_ms", silence});
    clear_dns_policy_inner();
  }
  restore();
}

}  // namespace vantrel_privileged
