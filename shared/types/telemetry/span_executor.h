// An executor that keeps a span current across a coroutine's suspensions. The current span is a
// per-thread notion and a coroutine resumes on whichever thread its executor picks, so a coroutine
// started on a `SpanEnteringExecutor` runs every step with the span (and, when given, a remote
// trace) entered: everything it creates is the span's child, and every call it makes carries the
// span's trace.
//
//   asio::any_io_executor traced(SpanEnteringExecutor<asio::any_io_executor>(ex, std::nullopt, span));
//   co_await asio::co_spawn(traced, work(), asio::use_awaitable);
#pragma once

#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_types::telemetry {

// A trace that came from elsewhere (the page's trace of a command) and its quiet flag.
struct RemoteTrace {
  std::uint64_t trace = 0;
  bool quiet = false;

  bool operator==(const RemoteTrace&) const = default;
};

// Runs every function of `Inner` with `remote` (when given) and then `span` (possibly the empty
// one) entered, in that order, and left again afterwards.
template <class Inner>
class SpanEnteringExecutor {
 public:
  SpanEnteringExecutor(Inner inner, std::optional<RemoteTrace> remote, logging::SpanHandle span) noexcept
      : inner_(std::move(inner)), remote_(remote), span_(std::move(span)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(asio::is_nothrow_query<const Inner&, Property>::value)
      -> std::enable_if_t<asio::can_query<const Inner&, Property>::value,
                          typename asio::query_result<const Inner&, Property>::type> {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const -> std::enable_if_t<
      asio::can_require<const Inner&, Property>::value,
      SpanEnteringExecutor<std::decay_t<typename asio::require_result<const Inner&, Property>::type>>> {
    return {asio::require(inner_, p), remote_, span_};
  }

  template <class Property>
  auto prefer(const Property& p) const -> std::enable_if_t<
      asio::can_prefer<const Inner&, Property>::value,
      SpanEnteringExecutor<std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>>> {
    return {asio::prefer(inner_, p), remote_, span_};
  }

  template <class Function>
  auto execute(Function&& f) const
      -> std::enable_if_t<asio::execution::can_execute<const Inner&, Function>::value> {
    asio::execution::execute(
        inner_, [remote = remote_, span = span_, f = std::forward<Function>(f)]() mutable {
          std::optional<vantrel_span_state::RemoteTraceScope> scope;
          if (remote) scope.emplace(vantrel_span_state::enter_remote_trace_as(remote->trace, remote->quiet));
          auto entered = span.enter();
          std::move(f)();
        });
  }

  friend bool operator==(const SpanEnteringExecutor& a, const SpanEnteringExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data() && a.remote_ == b.remote_;
  }
  friend bool operator!=(const SpanEnteringExecutor& a, const SpanEnteringExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  std::optional<RemoteTrace> remote_;
  logging::SpanHandle span_;
};

}  // namespace vantrel_types::telemetry
