// The vocabulary of an exec-gate activation's result as the page reads it. This system has no exec
// gate (launch gating by a system extension is not available on Linux), so the activation command
// answers the failed outcome with the kind "notInThisBuild".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantrel_ui_commands::exec_gate_activation {

enum class FailureKind {
  NotEntitled,
  NotInApplications,
  NotInThisBuild,
  ForbiddenByPolicy,
  OsTooOld,
  Cancelled,
  Other
};

struct ActivationOutcome {
  enum class Kind { Activated, AfterRestart, NeedsApproval, Failed } kind = Kind::Failed;
  FailureKind failure = FailureKind::Other;
  std::string message;
};

std::string_view failure_name(FailureKind kind);
// {"kind": ...} with "failure" and "message" for a failure, in that order.
nlohmann::json to_json(const ActivationOutcome& outcome);
// The failure for a system error of `domain` and `code`; the message is the description.
ActivationOutcome outcome_for_error(std::string_view domain, std::int64_t code, std::string_view description);
// What activating answers on this system.
ActivationOutcome unavailable_here();

}  // namespace vantrel_ui_commands::exec_gate_activation
