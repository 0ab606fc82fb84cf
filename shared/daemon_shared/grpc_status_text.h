// The words gRPC gives each status code, as a status is shown to a person ("status: '...'" and
// the bridge's "bridge channel rejected: ..."). Code numbers outside 0..16 are "Unknown error".
#pragma once

#include <array>
#include <string_view>

namespace vantrel_daemon_shared::grpc_status_text {

inline std::string_view code_description(int code) {
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  return code >= 0 && code < static_cast<int>(kDescriptions.size()) ? kDescriptions[code] : kDescriptions[2];
}

}  // namespace vantrel_daemon_shared::grpc_status_text
