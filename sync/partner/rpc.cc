#include "sync/partner/rpc.h"

namespace vantrel_sync::partner::rpc {

namespace {
constexpr std::string_view kLabel = "connect vantrel_server partner";
}

std::expected<client::CloudClient, std::string> connect(const client::CallEnv& env) {
  return client::connect_service(client::kPartnerService, client::vantrel_sync_uri(), kLabel, env);
}

asio::awaitable<std::expected<pb::VerifyApprovalTokenResponse, std::string>> verify_approval_token(
    std::shared_ptr<auth::SyncJwtStore> store, std::string profile_id, std::string approval_token,
    client::CallEnv env) {
  pb::VerifyApprovalTokenRequest message;
  message.set_profile_id(std::move(profile_id));
  message.set_approval_token(std::move(approval_token));
  auto answer = co_await client::direct_call<pb::VerifyApprovalTokenResponse>(
      std::string(client::kPartnerService), std::string(kLabel), "VerifyApprovalToken",
      "verify_approval_token", std::move(store), std::move(message), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->message);
}

asio::awaitable<std::expected<pb::ClaimUnlockApprovalResponse, std::string>> claim_unlock_approval(
    std::shared_ptr<auth::SyncJwtStore> store, pb::ClaimUnlockApprovalRequest request, client::CallEnv env) {
  auto answer = co_await client::direct_call<pb::ClaimUnlockApprovalResponse>(
      std::string(client::kPartnerService), std::string(kLabel), "ClaimUnlockApproval",
      "claim_unlock_approval", std::move(store), std::move(request), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->message);
}

std::string_view code_word(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "Ok";
    case grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::uint64_t disguise_backoff_seconds(std::uint32_t attempt) {
  if (attempt == 0) attempt = 1;
  if (attempt >= 7) return 1800;
  return std::uint64_t{30} << (attempt - 1);
}

ReportDisguiseError classify_disguise_status(const call::Status& status, std::uint32_t attempt) {
  using Kind = ReportDisguiseError::Kind;
  switch (status.code) {
    case grpc::StatusCode::UNAUTHENTICATED:
      return {Kind::SignedOut, 0, {}};
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
      return {Kind::Refused, 0, std::string(code_word(status.code)) + ": " + status.message};
    case grpc::StatusCode::UNIMPLEMENTED:
      return {Kind::RetryLater, 21600, {}};
    default:
      return {Kind::RetryLater, disguise_backoff_seconds(attempt), {}};
  }
}

asio::awaitable<std::expected<pb::ReportDisguiseAttemptResponse, ReportDisguiseError>>
report_disguise_attempt(std::shared_ptr<auth::SyncJwtStore> store, pb::ReportDisguiseAttemptRequest request,
                        std::uint32_t attempt, client::CallEnv env) {
  // The credential first: a signed-out user's report contacts nobody.
  auto call = auth::apply_to_request(call::Request<pb::ReportDisguiseAttemptRequest>{std::move(request), {}},
                                     *store, client::now_unix(env));
  if (!call) co_return std::unexpected(ReportDisguiseError{ReportDisguiseError::Kind::SignedOut, 0, {}});
  auto partner = connect(env);
  if (!partner)
    co_return std::unexpected(
        classify_disguise_status(call::Status(grpc::StatusCode::UNAVAILABLE, partner.error()), attempt));
  auto answer = co_await partner->unary<pb::ReportDisguiseAttemptResponse>(
      "ReportDisguiseAttempt", std::move(*call), env.direct_bound);
  if (!answer) co_return std::unexpected(classify_disguise_status(answer.error(), attempt));
  co_return std::move(answer->message);
}

asio::awaitable<std::expected<grpc_call::ServerStream<pb::PartnerEvent>, std::string>> watch_partner_events(
    std::shared_ptr<auth::SyncJwtStore> store, client::CallEnv env) {
  auto partner = connect(env);
  if (!partner) co_return std::unexpected(std::move(partner.error()));
  auto request =
      auth::apply_to_request(call::Request<pb::WatchPartnerEventsRequest>{}, *store, client::now_unix(env));
  if (!request) co_return std::unexpected(std::move(request.error().message));
  auto stream = co_await client::within<grpc_call::ServerStream<pb::PartnerEvent>>(
      env.time(), env.direct_bound,
      partner->server_stream<pb::PartnerEvent>("WatchPartnerEvents", std::move(*request)));
  if (!stream) co_return std::unexpected("watch_partner_events: " + call::render(stream.error()));
  co_return std::move(*stream);
}

}  // namespace vantrel_sync::partner::rpc
