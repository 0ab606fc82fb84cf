// vantrel_sync::partner, the desktop application's half: the page's records of partnerships and
// unlock requests (PartnershipInfo, UnlockRequestInfo, ClaimUnlockApprovalPayload,
// ApproveUnlockPayload, UnlockRequestHistoryPayload, DisguiseAttemptInfo) and the PartnerService
// calls the page makes with the signed-in user's token.
//
// Records are JSON objects with camelCase keys in their fixed order; enumerations are their
// enumerator's name, "Unspecified" for any other number. Approval tokens go to the page only: no
// call here logs one or puts it on a span.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "partners.pb.h"
#include "sync/client.h"
#include "sync/partner/claim_payload.h"

namespace vantrel_sync::partner {

using Json = nlohmann::ordered_json;

std::string_view partnership_status_name(int status);
std::string_view unlock_request_status_name(int status);

Json partnership_from_proto_with_self(const vantrel_daemon_protobuf::Partnership& p,
                                      const std::string& my_user_id);
Json partnership_from_proto(const vantrel_daemon_protobuf::Partnership& p);
Json unlock_request_from_proto(const vantrel_daemon_protobuf::UnlockRequest& r);
Json disguise_attempt_from_proto(const vantrel_daemon_protobuf::DisguiseAttempt& d);
Json unlock_request_history_from_proto(const vantrel_daemon_protobuf::ListUnlockRequestHistoryResponse& h);
Json to_json(const ClaimUnlockApprovalPayload& claim);

// The payload of a "partner-event", keyed by `type`; nothing for an event without content.
std::optional<Json> event_payload(const vantrel_daemon_protobuf::PartnerEvent& event);

// The UnlockRequestKind a page's kind text names, compared exactly: "Unlock", "TemporaryDisable",
// "Edit"; 0 for any other text and for none.
int unlock_request_kind_from_text(const std::optional<std::string>& kind);

}  // namespace vantrel_sync::partner

namespace vantrel_sync::partner::rpc {

using PageResult = asio::awaitable<std::expected<Json, std::string>>;
using client::CallEnv;

PageResult create_partnership_invite(std::string token, CallEnv env = {});
PageResult preview_partnership_invite(std::string token, std::string invite_code, CallEnv env = {});
PageResult accept_partnership_invite(std::string token, std::string invite_code, CallEnv env = {});
PageResult list_partnerships(std::string token, CallEnv env = {});
// A revoke the cloud answers with `ok` false is the error "revoke_partnership: not revoked".
PageResult revoke_partnership(std::string token, std::string partnership_id, CallEnv env = {});

struct UnlockRequestAsk {
  std::string profile_id;
  std::string message;
  std::optional<std::string> kind;
  std::uint64_t requested_duration_seconds = 0;
  std::optional<ProposedEditInfo> proposed_edit;
  bool then_delete = false;
};
PageResult create_unlock_request_then_delete(std::string token, UnlockRequestAsk ask, CallEnv env = {});
PageResult cancel_unlock_request(std::string token, std::string request_id, CallEnv env = {});
PageResult claim_unlock_approval(std::string token, std::string profile_id, bool accepts_edit,
                                 CallEnv env = {});
PageResult list_my_unlock_requests(std::string token, std::string profile_id, CallEnv env = {});
PageResult approve_unlock_request(std::string token, std::string request_id, CallEnv env = {});
PageResult deny_unlock_request(std::string token, std::string request_id, CallEnv env = {});
PageResult list_pending_unlock_requests(std::string token, CallEnv env = {});
PageResult list_unlock_request_history(std::string token, std::string partnership_id, CallEnv env = {});

// PartnerService/WatchPartnerEvents with the page's token (the daemon's watch uses its own store).
asio::awaitable<std::expected<grpc_call::ServerStream<vantrel_daemon_protobuf::PartnerEvent>, std::string>>
watch_partner_events_as(std::string token, CallEnv env = {});

}  // namespace vantrel_sync::partner::rpc
