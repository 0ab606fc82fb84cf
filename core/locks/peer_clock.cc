#include "core/locks/peer_clock.h"

#include <algorithm>

namespace vantrel_core::peer_clock {
namespace {

bool committed(const std::optional<domain::Session>& s) {
  return s && domain::session_committed(*s);
}

}  // namespace

std::optional<ServedBreak> clamp_peer_break(domain::Profile& incoming, std::uint64_t now,
                                            const std::optional<ServedBreak>& previous) {
  if (!incoming.disabled_until_unix || *incoming.disabled_until_unix == 0 ||
      incoming.require_partner_approval) {
    return std::nullopt;
  }
  const auto* code = incoming.lock ? std::get_if<domain::CodeLock>(&*incoming.lock) : nullptr;
  if (code == nullptr) return std::nullopt;
  if (code->ends_at_unix && *code->ends_at_unix != 0 && *code->ends_at_unix <= now) return std::nullopt;

  const std::uint64_t claimed = *incoming.disabled_until_unix;
  const std::uint64_t b =
      code->breaks.enabled ? std::min(code->breaks.break_seconds, kMaxServedBreakSeconds) : 0;
  const std::uint64_t e = std::min(code->emergency.emergency_seconds, kMaxServedBreakSeconds);
  const std::uint64_t allowance = (e > b && code->emergency.count > 0) ? e : b;
  const std::uint64_t cap = saturating_add(now, allowance);

  if (previous && (claimed == previous->claimed_until_unix || claimed == previous->served_until_unix)) {
    incoming.disabled_until_unix = std::min(claimed, previous->served_until_unix);
    return previous;
  }
  if (cap < claimed) {
    incoming.disabled_until_unix = cap;
    return ServedBreak{claimed, cap};
  }
  return std::nullopt;
}

bool hold_committed_session(const domain::Profile& local, domain::Profile& incoming, std::uint64_t now) {
  if (local.id != incoming.id || !committed(local.session)) return false;
  const domain::Session& mine = *local.session;
  const std::uint64_t my_end = domain::session_end(mine);
  if (now >= my_end) return false;
  if (committed(incoming.session) && domain::session_end(*incoming.session) >= my_end) {
    const auto* theirs = domain::working_pomodoro(incoming.session->rhythm);
    if (theirs == nullptr) return false;
    if (const auto* ours = std::get_if<domain::Pomodoro>(&mine.rhythm);
        ours != nullptr && ours->work_seconds == theirs->work_seconds &&
        ours->rest_seconds == theirs->rest_seconds) {
      return false;
    }
  }
  incoming.session = mine;
  return true;
}

}  // namespace vantrel_core::peer_clock
