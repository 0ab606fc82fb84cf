// Held-back export of recurring background work ("ticks"): the spans of each sampled tick trace
// are held in memory and passed on only when the trace proves worth it (a failure, a slow root,
// too many spans, or an explicit keep). The same outcome of the same root is exported at most once
// per repeat window.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "shared/types/telemetry/processor.h"

namespace vantrel_types::telemetry::ticks {

enum class KeepReason : std::uint8_t { Changed = 0, Delivered = 1, Failed = 2, Slow = 3, Unbounded = 4 };
std::string_view keep_reason_text(KeepReason r);

struct Limits {
  std::size_t spans_per_tick = 256;
  std::size_t ticks_held = 64;
  std::chrono::steady_clock::duration slow = std::chrono::seconds(1);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  std::chrono::steady_clock::duration root_wait = std::chrono::seconds(60);
  std::chrono::steady_clock::duration repeat = std::chrono::seconds(600);
};

// Monotonic clock seam for tests.
using Clock = std::chrono::steady_clock::time_point (*)();
void set_clock_for_test(Clock clock);

bool is_tick_context(const SpanContext& ctx);

// The trace state a sampled tick root gets: "vantrel=tick" when its attributes mark it.
bool marks_tick(const std::vector<Attr>& attrs);

struct U128Hash {
  std::size_t operator()(u128 v) const {
    return std::hash<std::uint64_t>()(low64(v) ^ (high64(v) * 0x9E3779B97F4A7C15ULL));
  }
};

class TickBuffer final : public SpanProcessor {
 public:
  TickBuffer(std::unique_ptr<SpanProcessor> inner, Limits limits);
  void on_start(const SpanContext& parent, const SpanContext& ctx, const std::vector<Attr>& attrs) override;
  void on_end(SpanRecord span) override;
  bool force_flush(std::chrono::milliseconds timeout) override;
  bool shutdown(std::chrono::milliseconds timeout) override;

 private:
  struct Holding {
    std::vector<SpanRecord> spans;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::string> root;
    std::optional<std::optional<std::string>> failure;
  };
  using RepeatKey = std::tuple<std::string, std::string, std::optional<std::string>>;
  bool repeat_allows(const RepeatKey& key, std::chrono::steady_clock::time_point now);
  void sweep(std::chrono::steady_clock::time_point now, bool forced, std::vector<SpanRecord>& out);
  void decide(u128 trace, std::optional<std::chrono::nanoseconds> duration,
              const std::optional<std::optional<std::string>>& failure,
              std::chrono::steady_clock::time_point now, std::vector<SpanRecord>& out);
  void release(u128 trace, KeepReason reason, std::vector<SpanRecord>& out);
  std::optional<u128> oldest_held(bool until_only);

  std::unique_ptr<SpanProcessor> inner_;
  Limits limits_;
  std::mutex held_mu_;
  std::unordered_map<u128, Holding, U128Hash> traces_;
  std::map<RepeatKey, std::chrono::steady_clock::time_point> repeats_;
  std::optional<std::chrono::steady_clock::time_point> last_sweep_;
};

// Keeps the trace of the current span (a running tick) for export.
void keep_current(KeepReason reason);
// True for a tick context whose trace has a verdict other than kept.
bool undecided(const SpanContext& ctx);

// Host-root notes: whether a quick, successful root span reported by a host is worth exporting.
void set_notes_host_roots(bool on);
void note_child_of(const SpanContext& parent, const SpanContext& child);
bool host_root_is_worth_exporting(std::uint64_t trace, bool succeeded, double duration_ms);

}  // namespace vantrel_types::telemetry::ticks

namespace vantrel_types::telemetry {
// Keeps the current tick trace for export (the enforcement planner passes Changed when a compile
// produced a new plan). Nothing outside a running tick.
void keep_tick(ticks::KeepReason reason);
inline void keep_tick(std::uint8_t reason) {
  keep_tick(static_cast<ticks::KeepReason>(reason > 4 ? 4 : reason));
}
}  // namespace vantrel_types::telemetry
