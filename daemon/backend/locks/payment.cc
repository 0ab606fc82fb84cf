// The unlock flow's payment: what a credential or a verified partner approval buys.
#include "core/locks/lock_policy.h"
#include "daemon/backend/backend.h"

namespace vantrel_daemon_backend {

using vantrel_runtime::ErrorCode;

std::expected<Payment, Status> Backend::pay(const std::string& id, const OfferedCredential& credential,
                                            const ApprovalGrant* grant, bool for_edit) {
  auto denied = [](std::string text) {
    return std::unexpected(Status(std::move(text), ErrorCode::PermissionDenied));
  };
  bool approved = false;
  if (grant != nullptr) {
    switch (grant->kind) {
      case kGrantUnlock:
        approved = true;
        break;
      case kGrantTemporaryDisable: {
        auto paused = temporarily_disable_profile(id, grant->duration_seconds, std::nullopt, true);
        if (!paused) return std::unexpected(std::move(paused.error()));
        return Payment{"Approval was for a break; the profile is on a break for " +
                           std::to_string(grant->duration_seconds) + " seconds instead (lock kept)",
                       true};
      }
      case kGrantEdit:
        if (!for_edit)
          return denied("approval token was granted for an edit, not a turn-off: the profile stays on");
        approved = true;
        break;
      case kGrantUnspecified:
        // A grant that does not say what it allows allows nothing: a server that forgot to set the
        // kind must not be read as the most permissive one.
        return denied(for_edit ? "approval token was not granted for an edit"
                               : "approval token was not granted for a turn-off");
      default:
        return denied(vantrel_core::lock_policy::unrecognised_approval_kind_refusal(grant->kind));
    }
  }
  auto paid = pay_turn_off_price(id, credential, approved, for_edit);
  if (!paid) return std::unexpected(std::move(paid.error()));
  if (for_edit) return Payment{"Paid: the next change to this profile saves, and it stays on", false};
  return Payment{approved ? "Partner approval applied: profile turned off; its turn-off method is kept"
                          : "Profile turned off; its turn-off method is kept",
                 true};
}

}  // namespace vantrel_daemon_backend
