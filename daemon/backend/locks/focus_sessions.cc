// Focus sessions: starting one (a fixed length or a Pomodoro plan, optionally committed) and ending
// one early.
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_policy.h"
#include "core/session.h"
#include "daemon/backend/backend.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend {
namespace {

namespace lp = vantrel_core::lock_policy;
namespace domain = vantrel_core::domain;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

Status invalid(std::string text) {
  return Status(std::move(text), status_code::kInvalidArgument);
}

std::string describe_plan(const SessionPlan& plan) {
  if (const auto* d = std::get_if<std::uint64_t>(&plan)) return "Duration(" + std::to_string(*d) + "s)";
  const auto& p = std::get<PomodoroPlan>(plan);
  return "Pomodoro(" + std::to_string(p.cycles) + " x " + std::to_string(p.work_seconds) + "s work / " +
         std::to_string(p.rest_seconds) + "s rest)";
}

// A running session on a locked profile blocks whatever the profile's own condition says, and it does so
// whether the profile is on or off (switching a profile on is always allowed, so the two cannot be told
// apart): ending it, or replacing it with one that ends sooner or rests in between, loosens the profile.
bool session_binds(const Profile& p, std::uint64_t now) {
  return lp::lock_binds(p.lock) && lp::profile_session_running(p, now);
}

Status profile_locked() {
  return Status(std::string(flow_text::kProfileLocked), status_code::kFailedPrecondition);
}

}  // namespace

std::expected<SessionWindow, Status> Backend::start_profile_session(const std::string& id,
                                                                    const SessionPlan& plan, bool commit) {
  VLOG_DEBUG(kTarget, "Starting profile session", {"profile_id", id}, {"plan", describe_plan(plan)},
             {"commit", commit});
  vantrel_core::session::SessionRequest request;
  request.commit = commit;
  if (const auto* p = std::get_if<PomodoroPlan>(&plan)) {
    auto total = pomodoro_total_seconds(*p);
    if (!total)
      return std::unexpected(
          invalid("a Pomodoro session needs at least one cycle and a non-zero work and rest length, and must "
                  "fit in a window: got " +
                  std::to_string(p->cycles) + " x " + std::to_string(p->work_seconds) + "s work / " +
                  std::to_string(p->rest_seconds) + "s rest"));
    request.duration_seconds = *total;
    request.rhythm = domain::Pomodoro{p->work_seconds, p->rest_seconds};
  } else {
    request.duration_seconds = std::get<std::uint64_t>(plan);
    if (request.duration_seconds == 0)
      return std::unexpected(invalid("a session needs a duration; use EndProfileSession to end one"));
    request.rhythm = domain::Continuous{};
  }
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_secs();
  SessionWindow window;
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end())
      return std::unexpected(Status(flow_text::profile_not_found(id), status_code::kNotFound));
    Profile& p = it->second.edit();
    if (auto refusal = lockdown_refusal(id)) return std::unexpected(std::move(*refusal));
    // The end is now + total, saturating, inside the planner.
    auto planned = vantrel_core::session::plan_session(p.session, request, now);
    if (!planned) return std::unexpected(planned.error().to_error());
    // A committed session in force was judged by the planner, which keeps its start and rhythm.
    if (session_binds(p, now) && !lp::commitment_in_force(p, now) &&
        (planned->until_unix < *lp::session_bound(p) || domain::working_pomodoro(planned->rhythm) != nullptr))
      return std::unexpected(profile_locked());
    lp::record_break_end(p, now);
    p.disabled_until_unix.reset();
    p.session = *planned;
    window = SessionWindow{planned->started_at_unix, planned->until_unix};
    apply_local_dirty_change(id, LocalDirtyChange::Mark);
  }
  if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
  mark_local_dirty(id);
  recompile();
  return window;
}

std::expected<bool, Status> Backend::end_profile_session(const std::string& id) {
  VLOG_DEBUG(kTarget, "Ending profile session", {"profile_id", id});
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_secs();
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end())
      return std::unexpected(Status(flow_text::profile_not_found(id), status_code::kNotFound));
    Profile& p = it->second.edit();
    if (auto refusal = lockdown_refusal(id)) return std::unexpected(std::move(*refusal));
    if (lp::commitment_in_force(p, now))
      return std::unexpected(Status(std::string(flow_text::kCommitted), status_code::kFailedPrecondition));
    if (!p.session) return false;
    if (session_binds(p, now)) return std::unexpected(profile_locked());
    p.session.reset();
    apply_local_dirty_change(id, LocalDirtyChange::Mark);
  }
  if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
  mark_local_dirty(id);
  recompile();
  return true;
}

}  // namespace vantrel_daemon_backend
