// The failure of a sync-engine step: a message and a short kind, which becomes the `error.type`
// of the step's span and tells the daemon's glue what happened.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel_sync::engine {

inline constexpr std::string_view kTarget = "vantrel_sync::engine";

namespace kind {
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kIo = "io";
inline constexpr std::string_view kDecode = "decode";
inline constexpr std::string_view kProtocol = "protocol";
inline constexpr std::string_view kUpdateRequired = "update_required";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
inline constexpr std::string_view kServerBusy = "server_busy";
inline constexpr std::string_view kRpc = "rpc";
inline constexpr std::string_view kAccountMismatch = "account_mismatch";
inline constexpr std::string_view kOwnerUnknown = "owner_unknown";
inline constexpr std::string_view kWipePending = "wipe_pending";
// The pull's answer was larger than a pull may carry.
inline constexpr std::string_view kPullTooLarge = "pull_too_large";
}  // namespace kind

struct StepError {
  std::string message;
  std::string_view kind;  // one of the texts of namespace kind
};

template <class T>
using StepResult = std::expected<T, StepError>;

inline std::unexpected<StepError> step_failed(std::string message, std::string_view k) {
  return std::unexpected(StepError{std::move(message), k});
}

}  // namespace vantrel_sync::engine
