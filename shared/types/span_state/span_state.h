// Per-thread remote trace and the two process-wide hook slots through which the trace pipeline
// answers questions asked by code that does not link the pipeline itself.
//
// A thread "works for" a trace of another process when it runs a request on that process's behalf
// without holding a span of it; new root spans made on the thread then join that trace. Every
// executable links this module; it depends on nothing else of the tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel_span_state {

// The remote trace entered on the calling thread, or nothing when none is entered.
std::optional<std::uint64_t> remote_trace() noexcept;

// True only when a remote trace is entered on the calling thread and its quiet flag is set.
bool remote_trace_is_quiet() noexcept;

// Restores the thread's previous remote trace when dropped. Scopes must be dropped on the thread
// that made them, in the reverse order of their creation. Movable, not copyable.
class RemoteTraceScope {
 public:
  RemoteTraceScope(std::uint64_t previous_trace, bool previous_quiet) noexcept
      : trace_(previous_trace), quiet_(previous_quiet) {}
  RemoteTraceScope(RemoteTraceScope&& other) noexcept
      : trace_(other.trace_), quiet_(other.quiet_), armed_(std::exchange(other.armed_, false)) {}
  RemoteTraceScope& operator=(RemoteTraceScope&&) = delete;
  RemoteTraceScope(const RemoteTraceScope&) = delete;
  RemoteTraceScope& operator=(const RemoteTraceScope&) = delete;
  ~RemoteTraceScope();

 private:
  std::uint64_t trace_;
  bool quiet_;
  bool armed_ = true;
};

// Sets the calling thread's remote trace (0 or nothing meaning none) and quiet flag; the returned
// scope puts the previous pair back. Never fails.
[[nodiscard]] RemoteTraceScope enter_remote_trace_as(std::uint64_t trace, bool quiet) noexcept;
[[nodiscard]] RemoteTraceScope enter_remote_trace_as(std::optional<std::uint64_t> trace, bool quiet) noexcept;
[[nodiscard]] RemoteTraceScope enter_remote_trace(std::optional<std::uint64_t> trace) noexcept;

// Answer of the exported-parent hook: the ids an outbound call carries so that the collector
// joins the callee's spans to this process's exported span.
struct ExportedParent {
  std::uint64_t local_trace_id = 0;     // the trace id this process knows (low 64 bits)
  std::uint64_t exported_trace_id = 0;  // keyed id the collector sees
  std::uint64_t exported_span_id = 0;
  bool sampled = false;
};

// (has span, span id, trace id given, given trace id) -> answer or nothing.
using ExportedParentHook = std::optional<ExportedParent> (*)(bool has_span, std::uint64_t span_id,
                                                             bool id_given, std::uint64_t given_id);

// A root span attribute as a host reports it.
using RootSpanValue = std::variant<bool, std::int64_t, double, std::string>;
struct RootSpanAttribute {
  std::string key;
  RootSpanValue value;
};

// (span name, attributes, optional start in ms since the Unix epoch, short trace id text,
//  success, duration in ms) -> nothing.
using RootSpanHook = void (*)(std::string_view name, const std::vector<RootSpanAttribute>& attributes,
                              std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                              double duration_ms);

// Registers the hook when none is registered yet; a later registration is ignored.
void set_exported_parent_hook(ExportedParentHook hook) noexcept;
void set_root_span_hook(RootSpanHook hook) noexcept;

// The registered hook's answer, or nothing when no hook is registered.
std::optional<ExportedParent> exported_parent(bool has_span, std::uint64_t span_id, bool id_given,
                                              std::uint64_t given_id);

// Calls the registered root-span hook, or does nothing when none is registered.
void export_root_span(std::string_view name, const std::vector<RootSpanAttribute>& attributes,
                      std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                      double duration_ms);

// Set by the crash recorder once its hook is installed.
extern std::atomic<bool> PANIC_RECORDER_INSTALLED;

}  // namespace vantrel_span_state
