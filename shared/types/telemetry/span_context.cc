#include "shared/types/telemetry/span_context.h"

#include <atomic>

#include "shared/types/telemetry/otel_state.h"

namespace vantrel_types::telemetry {
namespace {
std::atomic<StartSpanFn> g_start_span{nullptr};
}

void set_start_span_fn(StartSpanFn fn) {
  g_start_span.store(fn, std::memory_order_release);
}

void ensure_started_locked(logging::detail::SpanData& span) {
  if (!span.otel || span.otel->started) return;
  if (auto fn = g_start_span.load(std::memory_order_acquire)) fn(span);
}

std::optional<std::string_view> trace_state_get(std::string_view state, std::string_view key) {
  std::size_t start = 0;
  while (start <= state.size()) {
    std::size_t comma = state.find(',', start);
    std::string_view entry = vantrel_runtime::trim_white_space(
        state.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? state.size() + 1 : comma + 1;
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq) == key) return entry.substr(eq + 1);
  }
  return std::nullopt;
}

bool trace_state_says(std::string_view state, std::string_view value) {
  auto v = trace_state_get(state, "vantrel");
  return v && *v == value;
}

std::optional<SpanContext> span_context_of(const logging::detail::SpanData* span) {
  if (span == nullptr) return std::nullopt;
  auto& s = const_cast<logging::detail::SpanData&>(*span);
  std::lock_guard lock(s.mu);
  if (!s.otel) return std::nullopt;
  ensure_started_locked(s);
  if (!s.otel->started) return std::nullopt;
  return s.otel->ctx;
}

std::optional<SpanContext> current_span_context() {
  auto current = logging::current_span();
  auto ctx = span_context_of(current.get());
  if (!ctx || !ctx->valid()) return std::nullopt;
  return ctx;
}

std::optional<SpanContext> nearest_span_context(const logging::detail::SpanData* span) {
  for (; span != nullptr; span = span->parent.get()) {
    auto ctx = span_context_of(span);
    if (ctx && ctx->valid()) return ctx;
  }
  return std::nullopt;
}

bool current_span_is_quiet() {
  auto ctx = current_span_context();
  return ctx && trace_state_says(ctx->trace_state, "quiet");
}

std::optional<std::pair<std::string, std::string>> ids_for(const logging::detail::SpanData* span) {
  auto ctx = span_context_of(span);
  if (!ctx || !ctx->valid()) return std::nullopt;
  return std::make_pair(format_trace_id32(ctx->trace_id), format_span_id(ctx->span_id));
}

}  // namespace vantrel_types::telemetry
