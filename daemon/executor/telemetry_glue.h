// Errors of every call from the daemon to a helper process (the root helper, the exec gate), and the
// trace spans its pushes run in.
//
// `HelperError` is a text for logs and a short kind label that push spans record as `error.type`:
//   "connect", "connect_enoent", "connect_eacces", "connect_refused", "connect_tls", "connect_timeout"
//     a connection could not be made (the label names the I/O failure that decided it);
//   "deadline_exceeded"   a call outlived the channel's per-call deadline;
//   a gRPC code name      ("unavailable", "not_found", ...) a call failed with that status;
//   "rejected"            the helper answered and refused the request.
// Its display is the message alone, never the kind.
//
// A connect failure is described by its cause chain (`CauseChain`): the outermost link first, each
// link a text and, for an I/O failure, its class. The first I/O link decides the kind.
//
// Push spans: every push runs inside an INFO span "privileged.push" (target
// `vantrel_daemon_executor::telemetry_glue`) whose parent is the trace the change was issued in,
// captured earlier as an `Issued` record. Plain values, no state: any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_daemon_executor::telemetry_glue {

inline constexpr std::string_view kTarget = "vantrel_daemon_executor::telemetry_glue";

// The class of an I/O failure, as far as the kinds tell them apart.
enum class IoClass { NotFound, PermissionDenied, ConnectionRefused, InvalidData, TimedOut, Other };

struct CauseLink {
  std::string text;
  std::optional<IoClass> io;  // set when this link is an I/O failure
};
using CauseChain = std::vector<CauseLink>;

// A chain of one I/O link from an errno value (ECONNREFUSED, ETIMEDOUT, ENOENT, ...).
CauseLink io_link(std::string text, int err);
// The I/O class of a tree error from the operating system (its code: not found, permission denied).
std::optional<IoClass> io_class_of(const vantrel_runtime::Error& error);

// The kind of a connect failure: the first I/O link decides; no I/O link gives "connect".
std::string_view connect_failure_kind(const CauseChain& chain);
// The links' texts joined with ": ", outermost first.
std::string with_causes(const CauseChain& chain);
// The snake_case name of a gRPC code ("ok" .. "unauthenticated"); "unknown" for a code out of range.
std::string_view code_name(grpc::StatusCode code);

class HelperError {
 public:
  HelperError(std::string_view kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // `kind` must be a static text.
  static HelperError make(std::string_view kind, std::string message) { return {kind, std::move(message)}; }
  // A failed call: kind "deadline_exceeded" for the per-call deadline, else the code's name; message
  // "<call> RPC: " and the status as gRPC renders it (code, then message when not empty). This gRPC
  // gives a failed call a code and a text, with no chain of causes below it: a connection that fails
  // during the call is its "unavailable", the per-call deadline its "deadline_exceeded" code, so the
  // code alone names the kind.
  static HelperError rpc(std::string_view call, const grpc::Status& status);
  // A failed connection: kind from the chain, message "<what>: " and the chain.
  static HelperError connect(std::string_view what, const CauseChain& chain);
  // A refusal: kind "rejected"; the helper's own text when it sent one (even empty), else `fallback`.
  static HelperError rejected(std::optional<std::string> detail, std::string_view fallback);

  const std::string& message() const { return message_; }
  std::string_view kind() const { return kind_; }
  // The display of the error: its message.
  const std::string& display() const { return message_; }

  bool operator==(const HelperError&) const = default;

 private:
  std::string message_;
  std::string_view kind_;
};

template <class T>
using HelperResult = std::expected<T, HelperError>;

// Where a change was issued: the issuing trace, so that the push made later in another task joins it.
// Cheap to copy; one record may serve several pushes.
struct Issued {
  std::optional<std::string> trace_id;     // 16 lowercase hex digits
  std::optional<std::string> traceparent;  // W3C form of the issuing span's context

  // The current span's trace (nothing outside any trace).
  static Issued capture();
  // Makes `span` (not yet entered) a child of the issuing trace and records its `trace_id`. Returns it.
  const vantrel_types::logging::SpanHandle& adopt(const vantrel_types::logging::SpanHandle& span) const;
  // The issuing span's context; nothing when none was captured.
  std::optional<vantrel_types::telemetry::SpanContext> span_context() const;
};

// The span's valid context; nothing for the empty span or one the trace pipeline did not see.
std::optional<vantrel_types::telemetry::SpanContext> span_context(
    const vantrel_types::logging::SpanHandle& span);
// Adds a link to `to` on `span` (nothing for the empty span or an invalid context).
void link(const vantrel_types::logging::SpanHandle& span, const vantrel_types::telemetry::SpanContext& to);

using SteadyTime = std::chrono::steady_clock::time_point;

// Whole milliseconds from `queued` to `now`, truncated; 0 when `now` is earlier.
std::int64_t queued_ms(SteadyTime queued, SteadyTime now);

// Runs `push` inside the span "privileged.push <op>" (fields `privileged.op`, `privileged.queued_ms`,
// `error.type`, `trace_id`), child of `issued`. The span is entered whenever the push runs, on whichever
// thread, so the spans the push makes (the channel's "grpc.client") are its children. A failure records
// `error.type` = its kind and marks the span's status as error with its message; the result is returned
// unchanged. When the span is not enabled the push runs all the same.
asio::awaitable<HelperResult<void>> traced_push(std::string op, Issued issued, SteadyTime queued,
                                                asio::awaitable<HelperResult<void>> push);

// The same span for a push that runs to its end on the calling thread (the exec gate's deliveries):
// made a child of `issued` and entered for the life of this object; fail() records a failure as
// traced_push does. Empty (and free) when the span is not enabled. Construct and destroy on one thread.
class PushSpan {
 public:
  PushSpan(std::string_view op, const Issued& issued, SteadyTime queued);
  PushSpan(const PushSpan&) = delete;
  PushSpan& operator=(const PushSpan&) = delete;
  // `error.type` = `kind`, and the span's status an error with `message`.
  void fail(std::string_view kind, std::string_view message);

 private:
  vantrel_types::logging::SpanHandle span_;
  std::optional<vantrel_types::logging::SpanHandle::Entered> entered_;
};

}  // namespace vantrel_daemon_executor::telemetry_glue
