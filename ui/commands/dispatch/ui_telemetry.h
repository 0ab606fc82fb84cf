// The desktop application's own layer over the shared telemetry: spans that stay current across a
// coroutine's suspensions, the trace context a watch carries from the request that started it to
// the spans of its later events, the failure rule of a command span, the OpenTelemetry client span
// of an outgoing HTTP request with its W3C trace headers, and the hand-over of the page's own spans
// to the developer log or the on-demand export.
//
// Spans across co_await: the current span is a per-thread notion, and a coroutine resumes on any
// thread of the runtime. `in_span` runs an awaitable with a span entered around every step it takes
// (each resumption), so spans it opens are children of that span and calls it makes carry that
// span's trace:
//
//   auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "shell.list_profiles");
//   auto result = co_await ui_telemetry::in_span(span, list_profiles());
//
// Nothing here fails a caller: a telemetry step that cannot be done is left out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/config.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/span_executor.h"

namespace vantrel_ui_commands::ui_telemetry {

namespace logging = vantrel_types::logging;
using SpanContext = vantrel_types::telemetry::SpanContext;

// ---- Start-up ------------------------------------------------------------------------------------

// The name under which the desktop application logs and exports.
inline constexpr std::string_view kShellComponent = "shell";

// How much telemetry the shell starts, from the environment: nothing (std::nullopt) means the full
// stack (`init_with_component`: developer logging is on, or a trace or log endpoint on this
// machine is configured); otherwise whether error reports are configured, and the shell keeps its
// own console and file log and starts the consent-gated export (`install_shell_export`). Prints at
// most the refusal of an off-box endpoint ("vantrel telemetry: {traces|logs} export to a
// non-loopback endpoint is server-only; disabled", once per kind) and the id key's notice.
std::optional<bool> shell_telemetry();
std::optional<bool> shell_telemetry_with(const vantrel_types::telemetry::config::Vars& vars, bool dev_logging,
                                         std::string_view builtin_token);

// Points the diagnostics gate at the consent marker (none when its path is unknown) and starts error
// reports and the on-demand diagnostics export for the shell component.
void install_shell_export();

// ---- Spans across co_await ------------------------------------------------------------------------

// A remote trace a thread works for (the page's trace of a command).
using RemoteTrace = vantrel_types::telemetry::RemoteTrace;
// The remote trace entered on the calling thread, if any.
std::optional<RemoteTrace> current_remote_trace();

// Runs `op` to its end with `remote` (when given) and then `span` entered around each of its steps,
// on the calling coroutine's executor, and gives back its result. Aborting the caller aborts `op`.
namespace detail {
// co_spawn hands results through a default-constructed value; not every result has one.
template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace detail

template <class T>
asio::awaitable<T> in_trace(std::optional<RemoteTrace> remote, logging::SpanHandle span,
                            asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor traced(vantrel_types::telemetry::SpanEnteringExecutor<asio::any_io_executor>(
      std::move(ex), remote, std::move(span)));
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(std::move(traced), std::move(op), asio::use_awaitable);
  } else {
    auto box = co_await asio::co_spawn(std::move(traced), detail::boxed(std::move(op)), asio::use_awaitable);
    co_return std::move(*box);
  }
}

template <class T>
asio::awaitable<T> in_span(logging::SpanHandle span, asio::awaitable<T> op) {
  return in_trace(std::nullopt, std::move(span), std::move(op));
}

// Runs the blocking `fn` on `pool` with `span` entered on that thread, so its events and spans stay
// in the trace. Errors as spawn_blocking's: a throwing `fn` reaches the awaiting caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking_in(logging::SpanHandle span,
                                                            asio::any_io_executor pool, F fn) {
  auto job = [span = std::move(span), fn = std::move(fn)]() mutable {
    auto entered = span.enter();
    return fn();
  };
  co_return co_await vantrel_runtime::spawn_blocking(std::move(pool), std::move(job));
}

// ---- Trace contexts of watches --------------------------------------------------------------------

// The span's OpenTelemetry context when it has a valid one (the trace export saw the span).
std::optional<SpanContext> span_context(const logging::SpanHandle& span);
// A watch's per-item span is a new root; `context`, when given, becomes its link to the watch.
logging::SpanHandle linked_root(logging::SpanHandle span, const std::optional<SpanContext>& context);

// What a watch remembers of the request that started it.
struct Issued {
  std::optional<std::string> trace_id;  // 16 lowercase hex digits
  std::optional<SpanContext> context;   // present only when valid

  // Both absent for the empty span.
  static Issued of(const logging::SpanHandle& span);
  // Makes the remembered context the parent of `span` (not yet started) and records the trace id
  // into its `trace_id` field when it declares one; returns `span`.
  const logging::SpanHandle& adopt(const logging::SpanHandle& span) const;
  bool empty() const { return !trace_id && !context; }
};

// ---- Command spans --------------------------------------------------------------------------------

// The page's trace id when it is exactly 16 characters of 0-9 and a-f; anything else is none.
std::optional<std::string> validated_ui_trace_id(const std::optional<std::string>& id);
// Makes `span` (not yet started) continue the page's trace `id` and records the id into its
// `trace_id` field when it declares one. Nothing for no id.
void adopt_ui_trace_id(const logging::SpanHandle& span, const std::optional<std::string>& id);
// Validates, then adopts into `span`; returns the valid id.
std::optional<std::string> adopt_vn_trace_id(const logging::SpanHandle& span,
                                             const std::optional<std::string>& id);

namespace detail {
inline const std::string& error_text(const std::string& error) {
  return error;
}
inline const std::string& error_text(const vantrel_runtime::Error& error) {
  return error.message;
}
}  // namespace detail

// Runs `op` in the caller's span; an error (a text, or an error whose message is the text) marks the
// current span failed (its status text cut to 256 characters) and is returned unchanged.
template <class F>
auto traced_sync(F&& op) -> decltype(op()) {
  auto result = op();
  if (!result)
    vantrel_types::telemetry::otel::mark_error(logging::SpanHandle::current(),
                                               detail::error_text(result.error()));
  return result;
}

// ---- HTTP client spans ----------------------------------------------------------------------------

// Where an HTTP request goes, as its client span names it.
struct HttpTarget {
  std::string address = "unknown";
  std::optional<std::uint16_t> port;
  std::string path = "/";  // with its query and fragment
};
HttpTarget http_target_of(std::string_view url);

// The "http.client" span (INFO, parent: the current span) of a request with `method` to `url`;
// "url.template" is the path without query and fragment unless `omit_template` (a URL that carries
// the user's input).
logging::SpanHandle http_client_span(std::string_view method, std::string_view url, bool omit_template);
// "http.response.status_code"; from 400 on also "error.type" = the status and the span failed.
void record_http_status(const logging::SpanHandle& span, std::uint16_t status);
// "error.type" = `error_class` ("connect", "request", "timeout", "body") and the span failed.
void record_http_failure(const logging::SpanHandle& span, std::string_view error_class);

// Puts the current span's trace on an outgoing request: "traceparent", "trace_id" and "tracestate",
// each replacing an earlier value; a value that is not a valid header value is left out.
void inject_trace_headers(std::map<std::string, std::string>& headers);

// ---- The page's own spans -------------------------------------------------------------------------

struct UiSpan {
  std::string name;
  std::optional<double> start_unix_ms;
  double duration_ms = 0;
  std::string trace_id;
  bool ok = true;
  std::optional<std::string> error;    // only the developer path takes it
  std::optional<std::string> trigger;  // the page's trigger word
};

// With developer logging on (`enabled`): the span with its error text goes to the developer log
// (and the on-demand export); otherwise nothing.
void dev_trace_ui_span_triggered(bool enabled, const UiSpan& span);
// Developer logging on: the developer log without the error text. Otherwise the on-demand export,
// which exports nothing unless a gated pipeline runs and its gate has been open recently.
void export_ui_span_triggered(const UiSpan& span);

}  // namespace vantrel_ui_commands::ui_telemetry
