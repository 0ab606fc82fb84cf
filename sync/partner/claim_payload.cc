#include "sync/partner/claim_payload.h"

namespace vantrel_sync::partner {

std::string unlock_request_kind_name(int kind) {
  switch (kind) {
    case 1:
      return "Unlock";
    case 2:
      return "TemporaryDisable";
    case 3:
      return "Edit";
    default:
      return "Unspecified";
  }
}

ClaimUnlockApprovalPayload claim_payload_from_proto(
    vantrel_daemon_protobuf::ClaimUnlockApprovalResponse answer) {
  ClaimUnlockApprovalPayload out;
  out.approval_token = std::move(*answer.mutable_approval_token());
  out.request_id = std::move(*answer.mutable_request_id());
  out.kind = unlock_request_kind_name(static_cast<int>(answer.kind()));
  if (answer.has_proposed_edit())
    out.proposed_edit = ProposedEditInfo{std::move(*answer.mutable_proposed_edit()->mutable_draft()),
                                         std::move(*answer.mutable_proposed_edit()->mutable_base())};
  out.claimed = answer.claimed();
  out.then_delete = answer.then_delete();
  return out;
}

}  // namespace vantrel_sync::partner
