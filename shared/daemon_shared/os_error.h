// Operating-system failures as the tree's error value: the message is the system's own text (with a
// caller's prefix), and the code is the matching gRPC status code so a caller can tell "not found" or
// "already exists" from other failures without parsing text.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_shared {

// The status codes used for operating-system failures.
inline constexpr auto kCodeUnknown = vantrel_runtime::ErrorCode::Unknown;
inline constexpr auto kCodeInvalidArgument = vantrel_runtime::ErrorCode::InvalidArgument;
inline constexpr auto kCodeNotFound = vantrel_runtime::ErrorCode::NotFound;
inline constexpr auto kCodeAlreadyExists = vantrel_runtime::ErrorCode::AlreadyExists;
inline constexpr auto kCodePermissionDenied = vantrel_runtime::ErrorCode::PermissionDenied;
// A full disk or an exhausted quota.
inline constexpr auto kCodeResourceExhausted = vantrel_runtime::ErrorCode::ResourceExhausted;

vantrel_runtime::ErrorCode code_of_errno(int err);

// The system's text for `err`, e.g. "No such file or directory (os error 2)".
std::string errno_text(int err);

// An error whose message is `prefix` followed by the errno text (or the text alone for an empty prefix).
vantrel_runtime::Error os_error(std::string_view prefix, int err);

inline std::unexpected<vantrel_runtime::Error> fail_errno(std::string_view prefix, int err = errno) {
  return std::unexpected(os_error(prefix, err));
}

// True when `e` came from a missing file or directory.
inline bool is_not_found(const vantrel_runtime::Error& e) {
  return e.code == kCodeNotFound;
}

}  // namespace vantrel_daemon_shared
