// Emergency breaks: spending one from a lock's stock (a repeated request answers its first answer
// again), and refilling a hold lock's stock after a full hold.
#include "core/locks/emergency.h"
#include "core/locks/lock_kinds.h"
#include "daemon/backend/backend.h"

namespace vantrel_daemon_backend {
namespace {

namespace em = vantrel_core::emergency;
namespace lk = vantrel_core::lock_kinds;

Status refusal_status(em::EmergencyRefusal refusal) {
  std::string_view text;
  switch (refusal) {
    case em::EmergencyRefusal::NoEmergencyStock:
      text = "This lock has no emergency breaks.";
      break;
    case em::EmergencyRefusal::CommittedSession:
      text = flow_text::kCommitted;
      break;
    case em::EmergencyRefusal::AlreadyOnBreak:
      text = "This profile is already on a break \u2014 an emergency break would buy nothing more.";
      break;
    case em::EmergencyRefusal::NoneLeft:
      text = "No emergency breaks are left. Typing the full code to restock refills them.";
      break;
  }
  return Status(std::string(text), status_code::kFailedPrecondition);
}

}  // namespace

std::expected<EmergencyBreak, Status> Backend::take_emergency_break_with(
    const std::string& id, const std::string& request_id, vantrel_core::RandomSource& random,
    std::optional<std::uint64_t> now_opt) {
  reconcile_timed_profile_locks(true);
  const std::uint64_t now = now_opt.value_or(0);
  EmergencyBreak taken;
  {
    // Held across the whole flow (order: request memory, then catalog), so two requests with one
    // request id are served one after the other and the second gets the first one's answer.
    std::lock_guard memory(emergency_requests_mutex_);
    if (auto earlier = emergency_requests_.replay(id, request_id)) return *earlier;
    {
      std::unique_lock lock(profiles_->mutex);
      auto it = profiles_->entries.find(id);
      if (it == profiles_->entries.end())
        return std::unexpected(Status(flow_text::profile_not_found(id), status_code::kNotFound));
      auto spent = em::take_emergency_break(it->second.edit(), random, now);
      if (!spent) return std::unexpected(refusal_status(spent.error()));
      taken = std::move(*spent);
      apply_local_dirty_change(id, LocalDirtyChange::Mark);
    }
    // Remembered for a repeated request only once stored: a break that could not be stored was put
    // back, and the request may come again.
    if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
    emergency_requests_.record(id, request_id, taken);
  }
  mark_local_dirty(id);
  recompile();
  return taken;
}

std::expected<RestockOutcome, Status> Backend::restock_hold_emergency(const std::string& id,
                                                                      std::uint32_t held_seconds,
                                                                      std::uint64_t begun_generation) {
  reconcile_timed_profile_locks(true);
  RestockOutcome outcome;
  {
    std::unique_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end())
      return std::unexpected(Status(flow_text::profile_not_found(id), status_code::kNotFound));
    Profile& p = it->second.edit();
    const Status refused(std::string(flow_text::kHoldToRefill), status_code::kFailedPrecondition);
    // The begun generation comes from the client. One above the lock's own would push the
    // generation forward for nothing (and at its maximum no refill could ever happen again), so
    // only a hold begun at a generation the lock has had can refill it.
    const auto* hold = lk::hold(p.lock);
    if (hold == nullptr || begun_generation > hold->emergency.restock_generation)
      return std::unexpected(refused);
    auto refill = em::restock_hold_emergency_stock(p, held_seconds, begun_generation);
    if (!refill) return std::unexpected(refused);
    outcome = *refill;
    if (outcome.refilled) apply_local_dirty_change(id, LocalDirtyChange::Mark);
  }
  if (outcome.refilled) {
    if (auto failed = save_profiles()) return std::unexpected(std::move(*failed));
    mark_local_dirty(id);
    recompile();
  }
  return outcome;
}

}  // namespace vantrel_daemon_backend
