#include "ui/commands/exec_gate_activation.h"

namespace vantrel_ui_commands::exec_gate_activation {

std::string_view failure_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::NotEntitled:
      return "notEntitled";
    case FailureKind::NotInApplications:
      return "notInApplications";
    case FailureKind::NotInThisBuild:
      return "notInThisBuild";
    case FailureKind::ForbiddenByPolicy:
      return "forbiddenByPolicy";
    case FailureKind::OsTooOld:
      return "osTooOld";
    case FailureKind::Cancelled:
      return "cancelled";
    case FailureKind::Other:
      return "other";
  }
  return "other";
}

nlohmann::json to_json(const ActivationOutcome& o) {
  switch (o.kind) {
    case ActivationOutcome::Kind::Activated:
      return {{"kind", "activated"}};
    case ActivationOutcome::Kind::AfterRestart:
      return {{"kind", "afterRestart"}};
    case ActivationOutcome::Kind::NeedsApproval:
      return {{"kind", "needsApproval"}};
    case ActivationOutcome::Kind::Failed:
      break;
  }
  return {{"kind", "failed"}, {"failure", failure_name(o.failure)}, {"message", o.message}};
}

ActivationOutcome outcome_for_error(std::string_view domain, std::int64_t code,
                                    std::string_view description) {
  ActivationOutcome out{ActivationOutcome::Kind::Failed, FailureKind::Other, std::string(description)};
  if (domain != "OSSystemExtensionErrorDomain") return out;
  switch (code) {
    case 2:
    case 8:
    case 9:
      out.failure = FailureKind::NotEntitled;
      break;
    case 3:
      out.failure = FailureKind::NotInApplications;
      break;
    case 4:
    case 5:
      out.failure = FailureKind::NotInThisBuild;
      break;
    case 10:
      out.failure = FailureKind::ForbiddenByPolicy;
      break;
    case 11:
    case 12:
      out.failure = FailureKind::Cancelled;
      break;
    default:
      break;
  }
  return out;
}

ActivationOutcome unavailable_here() {
  return {ActivationOutcome::Kind::Failed, FailureKind::NotInThisBuild,
          "The exec gate is not available on this system; blocked applications are stopped by the daemon "
          "instead"};
}

}  // namespace vantrel_ui_commands::exec_gate_activation
