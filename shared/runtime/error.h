// The error value every fallible call of the tree returns: std::expected<T, vantrel_runtime::Error>.
// Exceptions never cross a module boundary; errors crossing a process become gRPC statuses and
// errors crossing into the page become plain strings, so `message` is the text a caller shows as is.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vantrel_runtime {

// The gRPC status codes, numbered as grpc::StatusCode is, so an error that crosses a process keeps
// its code; `Unset` (gRPC's OK) marks an error no caller told apart by code.
enum class ErrorCode : int {
  Unset = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

struct Error {
  // What went wrong, in the words the caller passes on (the sentence the user sees, where there is
  // one). Never carries a position in the input: callers show and compare it as is.
  std::string message;
  ErrorCode code = ErrorCode::Unset;
  // Where in the input the fault was found, for logs (the strict JSON reader's " at line 3 column 5");
  // empty when not known.
  std::string where;

  Error() = default;
  explicit Error(std::string m, ErrorCode c = ErrorCode::Unset) : message(std::move(m)), code(c) {}

  // The message with its position, for a log line.
  std::string logged() const { return message + where; }
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return vantrel_runtime::fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::Unset) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace vantrel_runtime
