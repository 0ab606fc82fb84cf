// Re-submits the exec gate's activation at launch when the user has already approved it: asks the
// daemon for its capabilities up to 6 times, 10 s apart after each failed request, and hands the
// exec-gate state of the first answer to the re-submission. Logs nothing and emits nothing; every
// failed request is silent.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/clock.h"
#include "shared/runtime/error.h"

namespace vantrel_ui_shell::exec_gate_reactivation {

inline constexpr std::uint32_t kAttemptLimit = 6;
inline constexpr std::chrono::seconds kPauseAfterFailure{10};

// The exec-gate state in the daemon's capabilities ("EXEC_GATE_STATE_ENABLED", ...), or nothing
// when the answer carries none.
using GateState = std::optional<std::string>;

// One capabilities request; an error when there is no daemon client, the call fails, or the
// answer has no capabilities.
using CapabilityRequest = std::function<asio::awaitable<vantrel_runtime::Result<GateState>>()>;
// Re-submits the activation for an approved state; does nothing for the others.
using Resubmit = std::function<void(const GateState&)>;

// The states in which the user has already approved the gate.
bool approved(std::string_view state);

// The task. Returns the number of requests it made.
asio::awaitable<std::uint32_t> run(vantrel_runtime::Clock& clock, CapabilityRequest request,
                                   Resubmit resubmit);

}  // namespace vantrel_ui_shell::exec_gate_reactivation
