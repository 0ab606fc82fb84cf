// The vocabulary of an exec-gate activation's result as the page reads it, and the submission of an
// activation request behind `ActivationSubmitter`. This system has no exec gate (launch gating by a
// system extension is not available on Linux): its submitter answers the failed outcome with the
// kind "notInThisBuild" at once, without submitting anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
nlohmann::ordered_json to_json(const ActivationOutcome& outcome);
// The failure for a system error of `domain` and `code`; the message is the description.
ActivationOutcome outcome_for_error(std::string_view domain, std::int64_t code, std::string_view description);
// What activating answers on this system.
ActivationOutcome unavailable_here();

// The answer channel of one submitted request: the first answer is delivered, later ones are only
// logged. Safe to answer from any thread.
class Reply {
 public:
  explicit Reply(std::string label) : label_(std::move(label)) {}
  void answer(const ActivationOutcome& outcome);
  std::future<ActivationOutcome> receiver() { return promise_.get_future(); }

 private:
  std::string label_;
  std::mutex mu_;
  bool answered_ = false;
  std::promise<ActivationOutcome> promise_;
};

class ActivationSubmitter {
 public:
  virtual ~ActivationSubmitter() = default;
  // Nothing when the request was submitted (its outcome arrives later through `reply`, when there
  // is one); the failure when it was not submitted.
  virtual std::optional<ActivationOutcome> submit(std::string_view label, std::shared_ptr<Reply> reply) = 0;
};

// This system's submitter: nothing to submit to, so unavailable_here() at once.
std::shared_ptr<ActivationSubmitter> this_systems_submitter();

// Submits and waits for the outcome, at most `limit`; a time-out gives Failed, Other, "the system did
// not answer the request.". Blocks: callers on the asynchronous runtime use the blocking pool.
ActivationOutcome request_exec_gate_activation(ActivationSubmitter& submitter, std::string_view label,
                                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// The exec-gate states in which the user approved the gate before.
bool approved(std::string_view state);
// At start: re-submits (label "app launch, already approved", no reply) for an approved state;
// a request that was not submitted is logged as a warning.
void reactivate_approved_exec_gate(ActivationSubmitter& submitter, const std::optional<std::string>& state);

}  // namespace vantrel_ui_commands::exec_gate_activation
