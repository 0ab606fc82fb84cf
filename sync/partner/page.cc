#include "sync/partner/page.h"

#include "sync/cloud_call.h"

namespace vantrel_sync::partner {

namespace pb = ::vantrel_daemon_protobuf;

std::string_view partnership_status_name(int status) {
  switch (status) {
    case pb::PARTNERSHIP_STATUS_PENDING:
      return "Pending";
    case pb::PARTNERSHIP_STATUS_ACCEPTED:
      return "Accepted";
    case pb::PARTNERSHIP_STATUS_DECLINED:
      return "Declined";
    case pb::PARTNERSHIP_STATUS_REVOKED:
      return "Revoked";
    default:
      return "Unspecified";
  }
}

std::string_view unlock_request_status_name(int status) {
  switch (status) {
    case pb::UNLOCK_REQUEST_STATUS_PENDING:
      return "Pending";
    case pb::UNLOCK_REQUEST_STATUS_APPROVED:
      return "Approved";
    case pb::UNLOCK_REQUEST_STATUS_DENIED:
      return "Denied";
    case pb::UNLOCK_REQUEST_STATUS_CANCELLED:
      return "Cancelled";
    case pb::UNLOCK_REQUEST_STATUS_EXPIRED:
      return "Expired";
    default:
      return "Unspecified";
  }
}

int unlock_request_kind_from_text(const std::optional<std::string>& kind) {
  if (!kind) return pb::UNLOCK_REQUEST_KIND_UNSPECIFIED;
  if (*kind == "Unlock") return pb::UNLOCK_REQUEST_KIND_UNLOCK;
  if (*kind == "TemporaryDisable") return pb::UNLOCK_REQUEST_KIND_TEMPORARY_DISABLE;
  if (*kind == "Edit") return pb::UNLOCK_REQUEST_KIND_EDIT;
  return pb::UNLOCK_REQUEST_KIND_UNSPECIFIED;
}

namespace {
Json edit_json(const std::string& draft, const std::string& base) {
  Json out;
  out["draft"] = draft;
  out["base"] = base;
  return out;
}
}  // namespace

Json partnership_from_proto_with_self(const pb::Partnership& p, const std::string& my_user_id) {
  Json out;
  out["id"] = p.id();
  out["ownerUserId"] = p.owner_user_id();
  out["partnerUserId"] = p.partner_user_id();
  out["inviteCode"] = p.invite_code();
  out["status"] = partnership_status_name(p.status());
  out["ownerDisplayName"] = p.owner_display_name();
  out["partnerDisplayName"] = p.partner_display_name();
  out["myUserId"] = my_user_id;
  return out;
}

Json partnership_from_proto(const pb::Partnership& p) {
  return partnership_from_proto_with_self(p, {});
}

Json unlock_request_from_proto(const pb::UnlockRequest& r) {
  Json out;
  out["id"] = r.id();
  out["ownerUserId"] = r.owner_user_id();
  out["profileId"] = r.profile_id();
  out["profileName"] = r.profile_name();
  out["message"] = r.message();
  out["status"] = unlock_request_status_name(r.status());
  out["ownerDisplayName"] = r.owner_display_name();
  out["createdAtUnix"] = r.created_at_unix();
  out["decidedByUserId"] = r.decided_by_user_id();
  out["decidedAtUnix"] = r.decided_at_unix();
  out["kind"] = unlock_request_kind_name(r.kind());
  out["requestedDurationSeconds"] = r.requested_duration_seconds();
  if (r.has_proposed_edit())
    out["proposedEdit"] = edit_json(r.proposed_edit().draft(), r.proposed_edit().base());
  if (r.then_delete()) out["thenDelete"] = true;
  return out;
}

Json disguise_attempt_from_proto(const pb::DisguiseAttempt& d) {
  Json out;
  out["id"] = d.id();
  out["ownerUserId"] = d.owner_user_id();
  out["ownerDisplayName"] = d.owner_display_name();
  out["appName"] = d.app_name();
  out["disguisedName"] = d.disguised_name();
  out["deviceName"] = d.device_name();
  out["occurredAtUnix"] = d.occurred_at_unix();
  out["attemptCount"] = d.attempt_count() == 0 ? 1u : d.attempt_count();
  out["lastOccurredAtUnix"] = d.last_occurred_at_unix();
  return out;
}

Json unlock_request_history_from_proto(const pb::ListUnlockRequestHistoryResponse& h) {
  Json requests = Json::array();
  for (const auto& r : h.requests()) requests.push_back(unlock_request_from_proto(r));
  Json attempts = Json::array();
  for (const auto& d : h.disguise_attempts()) attempts.push_back(disguise_attempt_from_proto(d));
  Json out;
  out["requests"] = std::move(requests);
  out["myUserId"] = h.my_user_id();
  out["partnerDisplayName"] = h.partner_display_name();
  out["disguiseAttempts"] = std::move(attempts);
  return out;
}

Json to_json(const ClaimUnlockApprovalPayload& c) {
  Json out;
  out["claimed"] = c.claimed;
  out["approvalToken"] = c.approval_token;
  out["requestId"] = c.request_id;
  out["kind"] = c.kind;
  if (c.proposed_edit) out["proposedEdit"] = edit_json(c.proposed_edit->draft, c.proposed_edit->base);
  if (c.then_delete) out["thenDelete"] = true;
  return out;
}

std::optional<Json> event_payload(const pb::PartnerEvent& event) {
  Json out;
  if (event.has_unlock_request_created()) {
    const auto& r = event.unlock_request_created();
    out["type"] = "unlock_request_created";
    Json q;
    q["id"] = r.id();
    q["profileId"] = r.profile_id();
    q["profileName"] = r.profile_name();
    q["message"] = r.message();
    q["ownerDisplayName"] = r.owner_display_name();
    q["kind"] = unlock_request_kind_name(r.kind());
    q["requestedDurationSeconds"] = r.requested_duration_seconds();
    q["thenDelete"] = r.then_delete();
    out["request"] = std::move(q);
  } else if (event.has_unlock_request_updated()) {
    const auto& r = event.unlock_request_updated();
    out["type"] = "unlock_request_updated";
    Json q;
    q["id"] = r.id();
    q["profileId"] = r.profile_id();
    q["profileName"] = r.profile_name();
    q["status"] = static_cast<int>(r.status());
    q["kind"] = unlock_request_kind_name(r.kind());
    q["requestedDurationSeconds"] = r.requested_duration_seconds();
    q["thenDelete"] = r.then_delete();
    out["request"] = std::move(q);
  } else if (event.has_partnership_changed()) {
    out["type"] = "partnership_changed";
    out["partnershipId"] = event.partnership_changed().id();
    out["status"] = static_cast<int>(event.partnership_changed().status());
  } else if (event.has_unlock_approval_granted()) {
    const auto& g = event.unlock_approval_granted();
    out["type"] = "unlock_approval_granted";
    out["profileId"] = g.profile_id();
    out["requestId"] = g.request_id();
    out["approvalToken"] = g.approval_token();
    out["kind"] = unlock_request_kind_name(g.kind());
    out["thenDelete"] = g.then_delete();
  } else if (event.has_disguise_attempt()) {
    out["type"] = "disguise_attempt";
    out["attempt"] = disguise_attempt_from_proto(event.disguise_attempt());
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace vantrel_sync::partner

namespace vantrel_sync::partner::rpc {

namespace {

template <class Resp, class Req>
asio::awaitable<std::expected<Resp, std::string>> call(const char* method, const char* label,
                                                       std::string token, Req request, CallEnv env) {
  co_return co_await cloud_call::direct<Resp>(cloud_call::Service::kPartner, method, label, std::move(token),
                                              std::move(request), std::move(env));
}

template <class Resp>
std::expected<Json, std::string> request_of(std::expected<Resp, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->has_request()) return std::unexpected(std::string("missing unlock request in response"));
  return unlock_request_from_proto(answer->request());
}

template <class T>
std::expected<Json, std::string> null_of(std::expected<T, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Json(nullptr);
}

}  // namespace

PageResult create_partnership_invite(std::string token, CallEnv env) {
  auto answer = co_await call<pb::CreatePartnershipInviteResponse>(
      "CreatePartnershipInvite", "create_partnership_invite", std::move(token),
      pb::CreatePartnershipInviteRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out;
  out["partnershipId"] = answer->partnership_id();
  out["inviteCode"] = answer->invite_code();
  co_return out;
}

PageResult preview_partnership_invite(std::string token, std::string invite_code, CallEnv env) {
  pb::PreviewPartnershipInviteRequest q;
  q.set_invite_code(std::move(invite_code));
  auto answer = co_await call<pb::PreviewPartnershipInviteResponse>(
      "PreviewPartnershipInvite", "preview_partnership_invite", std::move(token), std::move(q),
      std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out;
  out["valid"] = answer->valid();
  out["ownerDisplayName"] = answer->owner_display_name();
  co_return out;
}

PageResult accept_partnership_invite(std::string token, std::string invite_code, CallEnv env) {
  pb::AcceptPartnershipInviteRequest q;
  q.set_invite_code(std::move(invite_code));
  auto answer = co_await call<pb::AcceptPartnershipInviteResponse>(
      "AcceptPartnershipInvite", "accept_partnership_invite", std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->has_partnership()) co_return std::unexpected(std::string("missing partnership in response"));
  co_return partnership_from_proto(answer->partnership());
}

PageResult list_partnerships(std::string token, CallEnv env) {
  auto answer =
      co_await call<pb::ListPartnershipsResponse>("ListPartnerships", "list_partnerships", std::move(token),
                                                  pb::ListPartnershipsRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& p : answer->partnerships())
    out.push_back(partnership_from_proto_with_self(p, answer->my_user_id()));
  co_return out;
}

PageResult revoke_partnership(std::string token, std::string partnership_id, CallEnv env) {
  pb::RevokePartnershipRequest q;
  q.set_partnership_id(std::move(partnership_id));
  auto answer = co_await call<pb::RevokePartnershipResponse>("RevokePartnership", "revoke_partnership",
                                                             std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A revoke the cloud did not carry out is not reported as done.
  if (!answer->ok()) co_return std::unexpected(std::string("revoke_partnership: not revoked"));
  co_return Json(nullptr);
}

PageResult create_unlock_request_then_delete(std::string token, UnlockRequestAsk ask, CallEnv env) {
  pb::CreateUnlockRequestRequest q;
  q.set_profile_id(std::move(ask.profile_id));
  q.set_message(std::move(ask.message));
  q.set_kind(static_cast<pb::UnlockRequestKind>(unlock_request_kind_from_text(ask.kind)));
  q.set_requested_duration_seconds(ask.requested_duration_seconds);
  if (ask.proposed_edit) {
    q.mutable_proposed_edit()->set_draft(std::move(ask.proposed_edit->draft));
    q.mutable_proposed_edit()->set_base(std::move(ask.proposed_edit->base));
  }
  q.set_then_delete(ask.then_delete);
  co_return request_of(co_await call<pb::CreateUnlockRequestResponse>(
      "CreateUnlockRequest", "create_unlock_request", std::move(token), std::move(q), std::move(env)));
}

PageResult cancel_unlock_request(std::string token, std::string request_id, CallEnv env) {
  pb::CancelUnlockRequestRequest q;
  q.set_request_id(std::move(request_id));
  co_return null_of(co_await call<pb::CancelUnlockRequestResponse>(
      "CancelUnlockRequest", "cancel_unlock_request", std::move(token), std::move(q), std::move(env)));
}

PageResult claim_unlock_approval(std::string token, std::string profile_id, bool accepts_edit, CallEnv env) {
  pb::ClaimUnlockApprovalRequest q;
  q.set_profile_id(std::move(profile_id));
  q.set_accepts_edit(accepts_edit);
  auto answer = co_await call<pb::ClaimUnlockApprovalResponse>(
      "ClaimUnlockApproval", "claim_unlock_approval", std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return to_json(claim_payload_from_proto(std::move(*answer)));
}

PageResult list_my_unlock_requests(std::string token, std::string profile_id, CallEnv env) {
  pb::ListMyUnlockRequestsRequest q;
  q.set_profile_id(std::move(profile_id));
  auto answer = co_await call<pb::ListMyUnlockRequestsResponse>(
      "ListMyUnlockRequests", "list_my_unlock_requests", std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& r : answer->requests()) out.push_back(unlock_request_from_proto(r));
  co_return out;
}

PageResult approve_unlock_request(std::string token, std::string request_id, CallEnv env) {
  pb::ApproveUnlockRequestRequest q;
  q.set_request_id(std::move(request_id));
  auto answer = co_await call<pb::ApproveUnlockRequestResponse>(
      "ApproveUnlockRequest", "approve_unlock_request", std::move(token), std::move(q), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->has_request()) co_return std::unexpected(std::string("missing unlock request in response"));
  Json out;
  out["request"] = unlock_request_from_proto(answer->request());
  out["approvalToken"] = answer->approval_token();
  co_return out;
}

PageResult deny_unlock_request(std::string token, std::string request_id, CallEnv env) {
  pb::DenyUnlockRequestRequest q;
  q.set_request_id(std::move(request_id));
  co_return null_of(co_await call<pb::DenyUnlockRequestResponse>(
      "DenyUnlockRequest", "deny_unlock_request", std::move(token), std::move(q), std::move(env)));
}

PageResult list_pending_unlock_requests(std::string token, CallEnv env) {
  auto answer = co_await call<pb::ListPendingUnlockRequestsResponse>(
      "ListPendingUnlockRequests", "list_pending_unlock_requests", std::move(token),
      pb::ListPendingUnlockRequestsRequest(), std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Json out = Json::array();
  for (const auto& r : answer->requests()) out.push_back(unlock_request_from_proto(r));
  co_return out;
}

PageResult list_unlock_request_history(std::string token, std::string partnership_id, CallEnv env) {
  pb::ListUnlockRequestHistoryRequest q;
  q.set_partnership_id(std::move(partnership_id));
  auto answer = co_await call<pb::ListUnlockRequestHistoryResponse>(
      "ListUnlockRequestHistory", "list_unlock_request_history", std::move(token), std::move(q),
      std::move(env));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return unlock_request_history_from_proto(*answer);
}

asio::awaitable<std::expected<grpc_call::ServerStream<pb::PartnerEvent>, std::string>>
watch_partner_events_as(std::string token, CallEnv env) {
  auto cloud = cloud_call::connect(cloud_call::Service::kPartner, env);
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  auto request = auth::apply_bearer_str(call::Request<pb::WatchPartnerEventsRequest>{}, token);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto stream = co_await client::within<grpc_call::ServerStream<pb::PartnerEvent>>(
      env.time(), env.direct_bound,
      cloud->server_stream<pb::PartnerEvent>("WatchPartnerEvents", std::move(*request)));
  if (!stream) co_return std::unexpected("watch_partner_events: " + status_text::status_text(stream.error()));
  co_return std::move(*stream);
}

}  // namespace vantrel_sync::partner::rpc
