// vantrel_sync::partner: the system's own form of a partner's claimed unlock approval.
#pragma once

#include <optional>
#include <string>

#include "partners.pb.h"

namespace vantrel_sync::partner {

struct ProposedEditInfo {
  std::string draft;
  std::string base;
};

struct ClaimUnlockApprovalPayload {
  std::string approval_token;
  std::string request_id;
  std::string kind;  // "Unspecified", "Unlock", "TemporaryDisable" or "Edit"
  std::optional<ProposedEditInfo> proposed_edit;
  bool claimed = false;
  bool then_delete = false;
};

// The name of an UnlockRequestKind number; any number outside 0 to 3 reads "Unspecified".
std::string unlock_request_kind_name(int kind);

// Copies the claim answer; `kind` becomes its name. Never fails.
ClaimUnlockApprovalPayload claim_payload_from_proto(
    vantrel_daemon_protobuf::ClaimUnlockApprovalResponse answer);

}  // namespace vantrel_sync::partner
