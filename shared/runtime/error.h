// The error value every fallible call of the tree returns: std::expected<T, vantrel_runtime::Error>.
// Exceptions never cross a module boundary; errors crossing a process become gRPC statuses and
// errors crossing into the page become plain strings, so `message` is the text a caller shows as is.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vantrel_runtime {

struct Error {
  // What went wrong, in the words the caller passes on (the sentence the user sees, where there is one).
  std::string message;
  // A gRPC status code (grpc::StatusCode numbering) where the error crosses a process; 0 when unset.
  int code = 0;

  Error() = default;
  explicit Error(std::string m, int c = 0) : message(std::move(m)), code(c) {}
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return vantrel_runtime::fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace vantrel_runtime
