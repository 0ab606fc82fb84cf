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

asio::awaitable<std::expected<pb::ReportDisguiseAttemptResponse, std::string>> report_disguise_attempt(
    std::shared_ptr<auth::SyncJwtStore> store, pb::ReportDisguiseAttemptRequest request,
    client::CallEnv env) {
  auto answer = co_await client::direct_call<pb::ReportDisguiseAttemptResponse>(
      std::string(client::kPartnerService), std::string(kLabel), "ReportDisguiseAttempt",
      "report_disguise_attempt", std::move(store), std::move(request), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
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
