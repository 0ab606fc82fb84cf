#include "ui/commands/installer/exec_gate_activation.h"

#include "shared/types/telemetry/log.h"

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

nlohmann::ordered_json to_json(const ActivationOutcome& o) {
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

namespace {

constexpr const char* kTarget = "app_lib::exec_gate";

std::string describe(const ActivationOutcome& o) {
  return to_json(o).dump();
}

class NoGateHere final : public ActivationSubmitter {
 public:
  std::optional<ActivationOutcome> submit(std::string_view, std::shared_ptr<Reply>) override {
    return unavailable_here();
  }
};

}  // namespace

void Reply::answer(const ActivationOutcome& outcome) {
  VLOG_INFO(kTarget, "exec gate activation (" + label_ + "): " + describe(outcome));
  std::lock_guard lock(mu_);
  if (answered_) return;
  answered_ = true;
  promise_.set_value(outcome);
}

std::shared_ptr<ActivationSubmitter> this_systems_submitter() {
  return std::make_shared<NoGateHere>();
}

ActivationOutcome request_exec_gate_activation(ActivationSubmitter& submitter, std::string_view label,
                                               std::chrono::milliseconds limit) {
  auto reply = std::make_shared<Reply>(std::string(label));
  auto received = reply->receiver();
  if (auto refused = submitter.submit(label, reply)) return *refused;
  if (received.wait_for(limit) != std::future_status::ready)
    return {ActivationOutcome::Kind::Failed, FailureKind::Other, "the system did not answer the request."};
  return received.get();
}

bool approved(std::string_view state) {
  return state == "EXEC_GATE_STATE_ENABLED" || state == "EXEC_GATE_STATE_NOT_ENTITLED" ||
         state == "EXEC_GATE_STATE_NO_FULL_DISK_ACCESS";
}

void reactivate_approved_exec_gate(ActivationSubmitter& submitter, const std::optional<std::string>& state) {
  if (!state || !approved(*state)) return;
  if (auto refused = submitter.submit("app launch, already approved", nullptr))
    VLOG_WARN(kTarget, "exec gate: re-activation at launch not submitted: " + describe(*refused));
}

}  // namespace vantrel_ui_commands::exec_gate_activation
