// StartProfileSession, EndProfileSession, TemporarilyDisableProfile (with the partner-approval
// spend for a break), TakeEmergencyBreak and RestockHoldEmergency.
#include "daemon/server/request_conventions.h"
#include "daemon/server/unlock_data.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace backend = vantrel_daemon_backend;
using logging::Field;

namespace {

grpc::Status status(grpc::StatusCode code, std::string_view text) {
  return grpc::Status(code, std::string(text));
}

constexpr std::string_view kBothPlans =
    "StartProfileSession takes a duration OR a Pomodoro plan, never both \u2014 they are two different "
    "answers to "
    "how long the session runs";
constexpr std::string_view kAppliedByWatch =
    "The partner's approval was already applied by the daemon while the app was away";
// A token the handlers already spent for the app is refused a second time, as the watch's are:
// the service may honour an approval token more than once, and each pays for one request.
constexpr std::string_view kAppliedBefore =
    "The partner's approval was already applied; a token pays only once";
constexpr std::string_view kBreakLiftsNothing =
    "The profile is off with no session running: a break would lift nothing, so the partner's approval was "
    "not "
    "spent";

}  // namespace

asio::awaitable<Reply<pb::StartProfileSessionResponse>> VantrelDaemonServer::start_profile_session(
    Request<pb::StartProfileSessionRequest> request) {
  const auto& q = request.message;
  RequestSpan span(
      "daemon.start_profile_session",
      {Field::empty("trace_id"), Field("profile_id", q.id()), Field("duration_s", q.duration_seconds()),
       Field("pomodoro", q.has_pomodoro()), Field("commit", q.commit()), Field::empty("otel.status_code"),
       Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Start profile session request", {"profile_id", q.id()},
             {"duration_seconds", q.duration_seconds()}, {"pomodoro", q.has_pomodoro()});
  if (q.has_pomodoro() && q.duration_seconds() != 0)
    co_return std::unexpected(span.fail(status(grpc::StatusCode::INVALID_ARGUMENT, kBothPlans)));
  backend::SessionPlan plan = q.duration_seconds();
  if (q.has_pomodoro())
    plan = backend::PomodoroPlan{q.pomodoro().cycles(), q.pomodoro().rhythm().work_seconds(),
                                 q.pomodoro().rhythm().rest_seconds()};
  std::expected<backend::SessionWindow, backend::Status> started;
  { started = backend_->start_profile_session(q.id(), plan, q.commit()); }
  if (!started) co_return std::unexpected(span.fail(to_status(started.error())));
  cloud_rounds_->schedule_cloud_sync();
  pb::StartProfileSessionResponse response;
  response.set_success(true);
  response.set_message("Session started");
  response.set_started_at_unix(started->started_at_unix);
  response.set_until_unix(started->until_unix);
  co_return response;
}

asio::awaitable<Reply<pb::EndProfileSessionResponse>> VantrelDaemonServer::end_profile_session(
    Request<pb::EndProfileSessionRequest> request) {
  const auto& id = request.message.id();
  RequestSpan span("daemon.end_profile_session",
                   {Field::empty("trace_id"), Field("profile_id", id), Field::empty("changed"),
                    Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "End profile session request", {"profile_id", id});
  std::expected<bool, backend::Status> ended;
  { ended = backend_->end_profile_session(id); }
  if (!ended) co_return std::unexpected(span.fail(to_status(ended.error())));
  span.record({"changed", *ended});
  if (*ended) cloud_rounds_->schedule_cloud_sync();
  pb::EndProfileSessionResponse response;
  response.set_success(true);
  response.set_changed(*ended);
  response.set_message(*ended ? "Session ended" : "No session was running");
  co_return response;
}

asio::awaitable<Reply<pb::TemporarilyDisableProfileResponse>>
VantrelDaemonServer::temporarily_disable_profile(Request<pb::TemporarilyDisableProfileRequest> request) {
  const auto& q = request.message;
  const std::string& id = q.id();
  backend::OfferedCredential credential =
      offered_credential(q.has_unlock_data() ? &q.unlock_data() : nullptr);
  const auto kind = backend::unlock_kind(credential);
  RequestSpan span(
      "daemon.temporarily_disable_profile",
      {Field::empty("trace_id"), Field("profile_id", id), Field("duration_s", q.duration_seconds()),
       Field("unlock_kind", kind), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Temporarily disable profile request", {"profile_id", id},
             {"duration_seconds", q.duration_seconds()}, {"unlock_kind", kind});
  auto answer = [](std::string_view text) {
    pb::TemporarilyDisableProfileResponse response;
    response.set_success(true);
    response.set_message(std::string(text));
    return response;
  };
  std::uint64_t seconds = q.duration_seconds();
  bool approved = false;
  std::optional<std::string> spent_token;
  vantrel_runtime::AsyncMutex::Guard permit;
  if (const std::string* token = partner_token(credential); token != nullptr && seconds > 0) {
    // Held until the handler returns: one approval is checked and applied at a time.
    permit = co_await approval_spends_.one_at_a_time();
    const std::uint64_t now = now_unix();
    if (approval_spends_.applied_without_the_app(*token, now)) co_return answer(kAppliedByWatch);
    if (approval_spends_.applied_for_the_app(*token, now)) co_return answer(kAppliedBefore);
    backend::ApprovalPrecheck verdict;
    { verdict = backend_->partner_approval_precheck(id, backend::ApprovalAction::Break, seconds); }
    if (verdict == backend::ApprovalPrecheck::CommittedSession)
      co_return std::unexpected(
          span.fail(status(grpc::StatusCode::FAILED_PRECONDITION, backend::flow_text::kCommitted)));
    if (verdict == backend::ApprovalPrecheck::NothingToPay) co_return answer(kBreakLiftsNothing);
    auto grant = co_await verify_partner_approval(*env_.partner_verifier, id, *token);
    if (!grant) co_return std::unexpected(span.fail(std::move(grant.error())));
    if (grant->kind != kGrantTemporaryDisable)
      co_return std::unexpected(span.fail(
          status(grpc::StatusCode::PERMISSION_DENIED, "approval token was not granted for a break")));
    seconds = std::min(grant->duration_seconds, seconds);
    spent_token = *token;
    credential.reset();
    approved = true;
  }
  std::expected<bool, backend::Status> applied;
  { applied = backend_->temporarily_disable_profile(id, seconds, credential, approved); }
  if (!applied) co_return std::unexpected(span.fail(to_status(applied.error())));
  if (spent_token) approval_spends_.remember_applied_for_the_app(std::move(*spent_token), now_unix());
  cloud_rounds_->schedule_cloud_sync();
  co_return answer("Break updated");
}

asio::awaitable<Reply<pb::TakeEmergencyBreakResponse>> VantrelDaemonServer::take_emergency_break(
    Request<pb::TakeEmergencyBreakRequest> request) {
  const auto& q = request.message;
  RequestSpan span("daemon.take_emergency_break",
                   {Field::empty("trace_id"), Field("profile_id", q.profile_id()), Field::empty("remaining"),
                    Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  if (vantrel_runtime::trim_white_space(q.request_id()).empty())
    co_return std::unexpected(
        span.fail(status(grpc::StatusCode::INVALID_ARGUMENT, "request_id is required")));
  std::expected<backend::EmergencyBreak, backend::Status> taken;
  { taken = backend_->take_emergency_break_with(q.profile_id(), q.request_id(), *env_.random, now_unix()); }
  if (!taken) co_return std::unexpected(span.fail(to_status(taken.error())));
  span.record({"remaining", taken->remaining});
  pb::TakeEmergencyBreakResponse response;
  response.set_break_until_unix(taken->break_until_unix);
  response.set_remaining(taken->remaining);
  co_return response;
}

asio::awaitable<Reply<pb::RestockHoldEmergencyResponse>> VantrelDaemonServer::restock_hold_emergency(
    Request<pb::RestockHoldEmergencyRequest> request) {
  const auto& q = request.message;
  RequestSpan span("daemon.restock_hold_emergency",
                   {Field::empty("trace_id"), Field("profile_id", q.profile_id()), Field::empty("refilled"),
                    Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  std::expected<backend::RestockOutcome, backend::Status> refill;
  { refill = backend_->restock_hold_emergency(q.profile_id(), q.held_seconds(), q.begun_generation()); }
  if (!refill) co_return std::unexpected(span.fail(to_status(refill.error())));
  span.record({"refilled", refill->refilled});
  if (refill->refilled) cloud_rounds_->schedule_cloud_sync();
  pb::RestockHoldEmergencyResponse response;
  response.set_remaining(refill->remaining);
  response.set_refilled(refill->refilled);
  response.set_restock_generation(refill->restock_generation);
  co_return response;
}

}  // namespace vantrel_daemon_server
