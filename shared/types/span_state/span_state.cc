#include "shared/types/span_state/span_state.h"

namespace vantrel_span_state {
namespace {

thread_local std::uint64_t t_remote_trace = 0;
thread_local bool t_remote_quiet = false;

std::atomic<ExportedParentHook> g_exported_parent_hook{nullptr};
std::atomic<RootSpanHook> g_root_span_hook{nullptr};

}  // namespace

std::atomic<bool> PANIC_RECORDER_INSTALLED{false};

std::optional<std::uint64_t> remote_trace() noexcept {
  if (t_remote_trace == 0) return std::nullopt;
  return t_remote_trace;
}

bool remote_trace_is_quiet() noexcept {
  return t_remote_trace != 0 && t_remote_quiet;
}

RemoteTraceScope::~RemoteTraceScope() {
  if (!armed_) return;
  t_remote_trace = trace_;
  t_remote_quiet = quiet_;
}

RemoteTraceScope enter_remote_trace_as(std::uint64_t trace, bool quiet) noexcept {
  RemoteTraceScope previous(t_remote_trace, t_remote_quiet);
  t_remote_trace = trace;
  t_remote_quiet = quiet;
  return previous;
}

RemoteTraceScope enter_remote_trace_as(std::optional<std::uint64_t> trace, bool quiet) noexcept {
  return enter_remote_trace_as(trace.value_or(0), quiet);
}

RemoteTraceScope enter_remote_trace(std::optional<std::uint64_t> trace) noexcept {
  return enter_remote_trace_as(trace.value_or(0), false);
}

void set_exported_parent_hook(ExportedParentHook hook) noexcept {
  ExportedParentHook expected = nullptr;
  g_exported_parent_hook.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
}

void set_root_span_hook(RootSpanHook hook) noexcept {
  RootSpanHook expected = nullptr;
  g_root_span_hook.compare_exchange_strong(expected, hook, std::memory_order_acq_rel);
}

std::optional<ExportedParent> exported_parent(bool has_span, std::uint64_t span_id, bool id_given,
                                              std::uint64_t given_id) {
  auto hook = g_exported_parent_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return std::nullopt;
  return hook(has_span, span_id, id_given, given_id);
}

void export_root_span(std::string_view name, const std::vector<RootSpanAttribute>& attributes,
                      std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                      double duration_ms) {
  auto hook = g_root_span_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(name, attributes, start_unix_ms, trace_id16, ok, duration_ms);
}

}  // namespace vantrel_span_state
