// BeginUnlockAttempt, GetUnlockAttempt, SubmitUnlockGroup, CancelUnlockAttempt and
// ConvertUnlockAttemptToBreak: the typed-code challenge of a code lock over the local API.
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace backend = vantrel_daemon_backend;
using logging::Field;

namespace {

std::string_view purpose_name(std::int32_t wire) {
  switch (wire) {
    case 1:
      return "unlock";
    case 2:
      return "break";
    case 3:
      return "restock";
    case 4:
      return "edit";
    default:
      return "unspecified";
  }
}

std::int32_t wire_purpose(backend::AttemptPurpose purpose) {
  return static_cast<std::int32_t>(purpose) + 1;
}

// The view of a running attempt; `mismatch` only where the answer may report one.
pb::UnlockAttemptState running_state(const backend::AttemptView& view, bool mismatch) {
  pb::UnlockAttemptState s;
  s.set_attempt_id(view.attempt_id);
  s.set_status(view.waiting ? pb::UNLOCK_ATTEMPT_STATUS_WITHHELD
               : mismatch   ? pb::UNLOCK_ATTEMPT_STATUS_MISMATCH
                            : pb::UNLOCK_ATTEMPT_STATUS_IN_PROGRESS);
  s.set_group_text(view.group_text);
  s.set_group_index(view.groups_typed);
  s.set_group_count(view.group_count);
  s.set_code_length(view.code_length);
  s.set_expires_at_unix(view.expires_at_unix);
  s.set_purpose(static_cast<pb::UnlockPurpose>(wire_purpose(view.purpose)));
  s.set_unlocked(false);
  s.set_group_released_at_unix(view.next_group_at_unix);
  s.set_break_until_unix(0);
  return s;
}

pb::UnlockAttemptState state_of(const backend::UnlockAttemptProgress& progress,
                                const std::string& completed_id) {
  if (const auto* running = std::get_if<backend::AttemptRunning>(&progress))
    return running_state(running->view, running->mismatch);
  const auto& done = std::get<backend::AttemptFinished>(progress);
  pb::UnlockAttemptState s;
  s.set_attempt_id(completed_id);
  s.set_status(pb::UNLOCK_ATTEMPT_STATUS_COMPLETED);
  s.set_purpose(static_cast<pb::UnlockPurpose>(wire_purpose(done.purpose)));
  s.set_unlocked(done.unlocked);
  s.set_break_until_unix(done.break_until_unix.value_or(0));
  if (done.restock) s.set_emergency_remaining(done.restock->emergency_remaining);
  return s;
}

std::string_view outcome_label(const backend::UnlockAttemptProgress& progress) {
  if (const auto* running = std::get_if<backend::AttemptRunning>(&progress)) {
    if (running->view.waiting) return "withheld";
    return running->mismatch ? "mismatch" : "in_progress";
  }
  const auto& done = std::get<backend::AttemptFinished>(progress);
  if (done.unlocked) return done.purpose == backend::AttemptPurpose::Edit ? "edit_paid" : "unlocked";
  if (done.break_until_unix) return "break";
  if (done.restock) return "restocked";
  return "nothing_redeemed";
}

// A completed attempt that changed something the cloud keeps: a break, a turn-off, an edit pass,
// or a refill.
bool changed_stored_state(const backend::UnlockAttemptProgress& progress) {
  const auto* done = std::get_if<backend::AttemptFinished>(&progress);
  if (done == nullptr) return false;
  return done->unlocked || done->break_until_unix ||
         (done->restock && done->restock->outcome == backend::RestockResult::Outcome::Refilled);
}

}  // namespace

asio::awaitable<Reply<pb::UnlockAttemptState>> VantrelDaemonServer::begin_unlock_attempt(
    Request<pb::BeginUnlockAttemptRequest> request) {
  const auto& q = request.message;
  const auto wire = static_cast<std::int32_t>(q.purpose());
  RequestSpan span(
      "daemon.begin_unlock_attempt",
      {Field::empty("trace_id"), Field("profile_id", q.profile_id()), Field("purpose", purpose_name(wire)),
       Field::empty("outcome"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Begin unlock attempt", {"profile_id", q.profile_id()},
             {"purpose", purpose_name(wire)});
  if (wire < 1 || wire > 4)
    co_return std::unexpected(
        span.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unlock attempt purpose is required")));
  std::expected<backend::UnlockAttemptProgress, backend::Status> progress;
  {
    progress = backend_->begin_unlock_attempt_with(
        q.profile_id(), static_cast<backend::AttemptPurpose>(wire - 1), *env_.random, now_unix());
  }
  if (!progress) co_return std::unexpected(span.fail(to_status(progress.error())));
  span.record({"outcome", outcome_label(*progress)});
  co_return state_of(*progress, std::string());
}

asio::awaitable<Reply<pb::UnlockAttemptState>> VantrelDaemonServer::get_unlock_attempt(
    Request<pb::GetUnlockAttemptRequest> request) {
  auto guard = cloud_rounds_->push_local_edits();
  std::expected<backend::AttemptView, backend::Status> view;
  { view = backend_->get_unlock_attempt_at(request.message.attempt_id(), now_unix()); }
  if (!view) co_return std::unexpected(to_status(view.error()));
  co_return running_state(*view, false);
}

asio::awaitable<Reply<pb::UnlockAttemptState>> VantrelDaemonServer::submit_unlock_group(
    Request<pb::SubmitUnlockGroupRequest> request) {
  const auto& q = request.message;
  RequestSpan span("daemon.submit_unlock_group",
                   {Field::empty("trace_id"), Field::empty("outcome"), Field::empty("otel.status_code"),
                    Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Submit unlock group", {"attempt_id", q.attempt_id()});
  std::expected<backend::UnlockAttemptProgress, backend::Status> progress;
  { progress = backend_->submit_unlock_group_at(q.attempt_id(), q.text(), now_unix()); }
  if (!progress) co_return std::unexpected(span.fail(to_status(progress.error())));
  span.record({"outcome", outcome_label(*progress)});
  if (changed_stored_state(*progress)) cloud_rounds_->schedule_cloud_sync();
  co_return state_of(*progress, q.attempt_id());
}

asio::awaitable<Reply<pb::CancelUnlockAttemptResponse>> VantrelDaemonServer::cancel_unlock_attempt(
    Request<pb::CancelUnlockAttemptRequest> request) {
  auto guard = cloud_rounds_->push_local_edits();
  bool cancelled;
  { cancelled = backend_->cancel_unlock_attempt(request.message.attempt_id()); }
  pb::CancelUnlockAttemptResponse response;
  response.set_cancelled(cancelled);
  co_return response;
}

asio::awaitable<Reply<pb::UnlockAttemptState>> VantrelDaemonServer::convert_unlock_attempt_to_break(
    Request<pb::ConvertUnlockAttemptToBreakRequest> request) {
  const auto& q = request.message;
  RequestSpan span("daemon.convert_unlock_attempt_to_break",
                   {Field::empty("trace_id"), Field::empty("outcome"), Field::empty("otel.status_code"),
                    Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Convert unlock attempt to a break", {"attempt_id", q.attempt_id()});
  std::expected<backend::UnlockAttemptProgress, backend::Status> progress;
  { progress = backend_->convert_unlock_attempt_to_break_at(q.attempt_id(), now_unix()); }
  if (!progress) co_return std::unexpected(span.fail(to_status(progress.error())));
  span.record({"outcome", outcome_label(*progress)});
  if (const auto* done = std::get_if<backend::AttemptFinished>(&*progress); done && done->break_until_unix)
    cloud_rounds_->schedule_cloud_sync();
  pb::UnlockAttemptState state = state_of(*progress, q.attempt_id());
  state.set_unlocked(false);
  state.clear_emergency_remaining();
  co_return state;
}

}  // namespace vantrel_daemon_server
