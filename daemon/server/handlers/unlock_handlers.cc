// UnlockProfile and the payment step it shares with the background partner-approval watch.
#include "core/locks/lock_policy.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/unlock_data.h"
#include "daemon/server/vantrel_daemon_server.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace backend = vantrel_daemon_backend;
using logging::Field;

namespace {

constexpr std::string_view kAppliedByWatch =
    "The partner's approval was already applied by the daemon while the app was away";
// A token the handlers already spent for the app is refused a second time, as the watch's are:
// the service may honour an approval token more than once, and each pays for one request.
constexpr std::string_view kAppliedBefore =
    "The partner's approval was already applied; a token pays only once";
constexpr std::string_view kAlreadyOff =
    "The profile is already off: the partner's approval had nothing to pay for and was not spent";

}  // namespace

backend::OfferedCredential offered_credential(const pb::UnlockData* data) {
  if (data == nullptr) return std::nullopt;
  switch (data->data_case()) {
    case pb::UnlockData::kPassword:
      return backend::PasswordUnlock{data->password().password()};
    case pb::UnlockData::kRandomText:
      return backend::RandomTextUnlock{data->random_text().text()};
    case pb::UnlockData::kPartnerApproval:
      return backend::PartnerApprovalUnlock{data->partner_approval().approval_token()};
    case pb::UnlockData::kHold:
      return backend::HoldUnlock{data->hold().held_seconds()};
    default:
      return std::nullopt;
  }
}

const std::string* partner_token(const backend::OfferedCredential& credential) {
  if (!credential) return nullptr;
  const auto* approval = std::get_if<backend::PartnerApprovalUnlock>(&*credential);
  return approval ? &approval->approval_token : nullptr;
}

std::expected<VantrelDaemonServer::PaymentOutcome, grpc::Status> VantrelDaemonServer::apply_unlock_payment(
    std::string profile_id, bool for_edit, backend::OfferedCredential unlock_data,
    const ApprovalGrant* grant) {
  auto paid = backend_->pay(profile_id, unlock_data, grant, for_edit);
  if (!paid) return std::unexpected(to_status(paid.error()));
  if (paid->catalog_changed) cloud_rounds_->schedule_cloud_sync();
  return PaymentOutcome{std::move(paid->message)};
}

asio::awaitable<Reply<pb::UnlockProfileResponse>> VantrelDaemonServer::unlock_profile(
    Request<pb::UnlockProfileRequest> request) {
  const auto& q = request.message;
  const std::string& id = q.profile_id();
  backend::OfferedCredential credential =
      offered_credential(q.has_unlock_data() ? &q.unlock_data() : nullptr);
  const auto kind = backend::unlock_kind(credential);
  RequestSpan span("daemon.unlock_profile",
                   {Field::empty("trace_id"), Field("profile_id", id), Field("unlock_kind", kind),
                    Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Unlock profile request", {"profile_id", id}, {"unlock_kind", kind});
  auto answer = [](std::string text) {
    pb::UnlockProfileResponse response;
    response.set_success(true);
    response.set_message(std::move(text));
    return response;
  };
  const std::string* token = partner_token(credential);
  if (token == nullptr) {
    auto outcome = apply_unlock_payment(id, q.for_edit(), std::move(credential), nullptr);
    if (!outcome) co_return std::unexpected(span.fail(std::move(outcome.error())));
    co_return answer(std::move(outcome->message));
  }
  const std::string spent = *token;
  // Held until the handler returns: one approval is checked and applied at a time.
  auto permit = co_await approval_spends_.one_at_a_time();
  const std::uint64_t now = now_unix();
  if (approval_spends_.applied_without_the_app(spent, now)) co_return answer(std::string(kAppliedByWatch));
  if (approval_spends_.applied_for_the_app(spent, now)) co_return answer(std::string(kAppliedBefore));
  backend::ApprovalPrecheck verdict;
  { verdict = backend_->partner_approval_precheck(id, backend::ApprovalAction::TurnOff, 0); }
  if (verdict == backend::ApprovalPrecheck::CommittedSession)
    co_return std::unexpected(span.fail(
        grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(backend::flow_text::kCommitted))));
  if (verdict == backend::ApprovalPrecheck::NothingToPay) co_return answer(std::string(kAlreadyOff));
  auto grant = co_await verify_partner_approval(*env_.partner_verifier, id, spent);
  if (!grant) co_return std::unexpected(span.fail(std::move(grant.error())));
  auto outcome = apply_unlock_payment(id, q.for_edit(), std::nullopt, &*grant);
  if (!outcome) co_return std::unexpected(span.fail(std::move(outcome.error())));
  approval_spends_.remember_applied_for_the_app(spent, now_unix());
  co_return answer(std::move(outcome->message));
}

}  // namespace vantrel_daemon_server
