#include "core/session.h"

#include <algorithm>

#include "core/locks/lock_kinds.h"

namespace vantrel_core::session {
namespace {

// "45 m", "12 h", "12 h 1 m": a length in whole minutes rounded up.
std::string format_length(std::uint64_t seconds) {
  std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  if (minutes < 60) return std::to_string(minutes) + " m";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + " h";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " m";
}

}  // namespace

std::string SessionRefusal::message() const {
  if (kind == Committed) return "This session was committed to and cannot be ended early.";
  return "A committed session can run for at most " + std::to_string(max_seconds / 3600) +
         " hours and this one asks for " + format_length(asked_seconds) +
         "; shorten it, or start it without committing.";
}

std::expected<domain::Session, SessionRefusal> plan_session(const std::optional<domain::Session>& current,
                                                            const SessionRequest& request,
                                                            std::uint64_t now) {
  std::uint64_t end = saturating_add(now, request.duration_seconds);
  if (current && domain::session_committed(*current)) {
    const std::uint64_t committed_end = domain::session_end(*current);
    if (now < committed_end) {
      if (!request.commit || end < committed_end)
        return std::unexpected(SessionRefusal{SessionRefusal::Committed});
      if (const auto* asked = domain::working_pomodoro(request.rhythm)) {
        const auto* running = domain::working_pomodoro(current->rhythm);
        if (running == nullptr || running->work_seconds != asked->work_seconds ||
            running->rest_seconds != asked->rest_seconds)
          return std::unexpected(SessionRefusal{SessionRefusal::Committed});
      }
      std::uint64_t start = current->started_at_unix;
      std::uint64_t length = end > start ? end - start : 0;
      if (length > kMaxCommittedSeconds)
        return std::unexpected(SessionRefusal{SessionRefusal::TooLong, length});
      return domain::Session{start, end, true, request.rhythm};
    }
  }
  if (request.commit) {
    if (end - now > kMaxCommittedSeconds)
      return std::unexpected(SessionRefusal{SessionRefusal::TooLong, end - now});
    return domain::Session{now, end, true, request.rhythm};
  }
  return domain::Session{now, end, false, request.rhythm};
}

}  // namespace vantrel_core::session
