#include "shared/types/telemetry/ticks.h"

#include <atomic>

#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry::ticks {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

std::atomic<Clock> g_clock{nullptr};
TimePoint now() {
  if (auto c = g_clock.load(std::memory_order_acquire)) return c();
  return std::chrono::steady_clock::now();
}

struct Verdict {
  enum Kind { Open, Until, Kept, Dropped } kind = Open;
  TimePoint deadline{};
  KeepReason reason = KeepReason::Changed;
};
struct VerdictEntry {
  Verdict verdict;
  TimePoint set_at;
};

std::mutex g_verdicts_mu;
std::unordered_map<u128, VerdictEntry, U128Hash>& verdicts() {
  static auto* v = new std::unordered_map<u128, VerdictEntry, U128Hash>();
  return *v;
}

void set_verdict(u128 trace, Verdict v, TimePoint t) {
  auto& table = verdicts();
  if (table.size() >= 4096 && !table.contains(trace)) {
    auto victim = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      bool decided = it->second.verdict.kind == Verdict::Kept || it->second.verdict.kind == Verdict::Dropped;
      if (decided && (victim == table.end() || it->second.set_at < victim->second.set_at)) victim = it;
    }
    if (victim == table.end())
      for (auto it = table.begin(); it != table.end(); ++it)
        if (victim == table.end() || it->second.set_at < victim->second.set_at) victim = it;
    if (victim != table.end()) table.erase(victim);
  }
  table[trace] = VerdictEntry{v, t};
}

const Verdict* verdict_of(u128 trace) {
  auto& table = verdicts();
  auto it = table.find(trace);
  return it == table.end() ? nullptr : &it->second.verdict;
}

std::atomic<bool> g_notes_host_roots{false};
std::mutex g_rooted_mu;
std::unordered_map<std::uint64_t, TimePoint>& rooted() {
  static auto* r = new std::unordered_map<std::uint64_t, TimePoint>();
  return *r;
}

std::optional<std::string> error_type_of(const SpanRecord& s) {
  std::optional<std::string> out;
  for (const auto& a : s.attrs) {
    if (a.key != "error.type") continue;
    struct V {
      std::string operator()(bool b) const { return b ? "true" : "false"; }
      std::string operator()(std::int64_t i) const { return std::to_string(i); }
      std::string operator()(double d) const { return std::to_string(d); }
      std::string operator()(const std::string& t) const { return t; }
    };
    out = std::visit(V{}, a.value);
  }
  return out;
}

SpanRecord annotated(SpanRecord s, KeepReason r) {
  if (s.parent_span_id == 0) s.attrs.push_back({"vantrel.tick.kept", std::string(keep_reason_text(r))});
  return s;
}

}  // namespace

std::string_view keep_reason_text(KeepReason r) {
  switch (r) {
    case KeepReason::Changed:
      return "changed";
    case KeepReason::Delivered:
      return "delivered";
    case KeepReason::Failed:
      return "failed";
    case KeepReason::Slow:
      return "slow";
    case KeepReason::Unbounded:
      return "unbounded";
  }
  return "changed";
}

void set_clock_for_test(Clock clock) {
  g_clock.store(clock, std::memory_order_release);
}

bool is_tick_context(const SpanContext& ctx) {
  return ctx.valid() && ctx.sampled() && trace_state_says(ctx.trace_state, "tick");
}

bool marks_tick(const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    if (a.key != "vantrel.tick") continue;
    if (auto* b = std::get_if<bool>(&a.value); b && *b) return true;
    if (auto* s = std::get_if<std::string>(&a.value); s && *s == "true") return true;
  }
  return false;
}

TickBuffer::TickBuffer(std::unique_ptr<SpanProcessor> inner, Limits limits)
    : inner_(std::move(inner)), limits_(limits) {}

std::optional<u128> TickBuffer::oldest_held(bool until_only) {
  std::optional<u128> best;
  TimePoint best_at{};
  for (const auto& [trace, holding] : traces_) {
    const Verdict* v = verdict_of(trace);
    bool is_until = v && v->kind == Verdict::Until;
    if (until_only != is_until) continue;
    if (!best || holding.opened < best_at) {
      best = trace;
      best_at = holding.opened;
    }
  }
  return best;
}

void TickBuffer::on_start(const SpanContext& parent, const SpanContext& ctx, const std::vector<Attr>&) {
  note_child_of(parent, ctx);
  if (parent.valid() || !is_tick_context(ctx)) return;
  auto t = now();
  std::vector<SpanRecord> out;
  {
    std::lock_guard vlock(g_verdicts_mu);
    std::lock_guard hlock(held_mu_);
    while (traces_.size() >= std::max<std::size_t>(limits_.ticks_held, 1)) {
      if (auto oldest = oldest_held(true)) {
        set_verdict(*oldest, Verdict{Verdict::Dropped}, t);
        traces_.erase(*oldest);
        continue;
      }
      auto other = oldest_held(false);
      if (!other) break;
      set_verdict(*other, Verdict{Verdict::Kept, {}, KeepReason::Unbounded}, t);
      release(*other, KeepReason::Unbounded, out);
    }
    set_verdict(ctx.trace_id, Verdict{Verdict::Open}, t);
    traces_[ctx.trace_id] = Holding{{}, t, std::nullopt, std::nullopt};
  }
  for (auto& s : out) inner_->on_end(std::move(s));
}

void TickBuffer::on_end(SpanRecord span) {
  if (!is_tick_context(span.ctx)) {
    inner_->on_end(std::move(span));
    return;
  }
  auto t = now();
  std::vector<SpanRecord> out;
  {
    std::lock_guard vlock(g_verdicts_mu);
    std::lock_guard hlock(held_mu_);
    sweep(t, false, out);
    u128 trace = span.ctx.trace_id;
    const Verdict* v = verdict_of(trace);
    if (v == nullptr) {
      out.push_back(std::move(span));
    } else if (v->kind == Verdict::Kept) {
      KeepReason r = v->reason;
      release(trace, r, out);
      out.push_back(annotated(std::move(span), r));
    } else if (v->kind == Verdict::Dropped) {
      // discarded
    } else {
      std::optional<std::optional<std::string>> failure;
      if (span.status == StatusCode::Error) failure = error_type_of(span);
      bool is_root = span.parent_span_id == 0;
      std::optional<std::chrono::nanoseconds> duration;
      if (is_root) {
        auto d = span.end - span.start;
        duration = d < decltype(d)::zero() ? std::chrono::nanoseconds(0)
                                           : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
      }
      auto [it, inserted] = traces_.try_emplace(trace, Holding{{}, t, std::nullopt, std::nullopt});
      Holding& h = it->second;
      if (is_root) h.root = span.name;
      if (failure && !h.failure) h.failure = failure;
      bool until = v->kind == Verdict::Until;
      h.spans.push_back(std::move(span));
      if (h.spans.size() > limits_.spans_per_tick) {
        set_verdict(trace, Verdict{Verdict::Kept, {}, KeepReason::Unbounded}, t);
        release(trace, KeepReason::Unbounded, out);
      } else if (is_root) {
        auto f = h.failure;
        decide(trace, duration, f, t, out);
      } else if (until && failure) {
        decide(trace, std::nullopt, failure, t, out);
      }
    }
  }
  for (auto& s : out) inner_->on_end(std::move(s));
}

bool TickBuffer::repeat_allows(const RepeatKey& key, TimePoint t) {
  auto it = repeats_.find(key);
  if (it != repeats_.end() && t - it->second < limits_.repeat) return false;
  if (repeats_.size() >= 512 && it == repeats_.end()) {
    auto oldest = repeats_.begin();
    for (auto i = repeats_.begin(); i != repeats_.end(); ++i)
      if (i->second < oldest->second) oldest = i;
    repeats_.erase(oldest);
  }
  repeats_[key] = t;
  return true;
}

void TickBuffer::decide(u128 trace, std::optional<std::chrono::nanoseconds> duration,
                        const std::optional<std::optional<std::string>>& failure, TimePoint t,
                        std::vector<SpanRecord>& out) {
  auto it = traces_.find(trace);
  if (it == traces_.end()) return;
  std::string name = it->second.root.value_or("");
  bool failed = failure && repeat_allows({name, "failed", *failure}, t);
  if (!failed && duration && *duration >= limits_.slow) {
    if (repeat_allows({name, "slow", std::nullopt}, t)) {
      set_verdict(trace, Verdict{Verdict::Kept, {}, KeepReason::Slow}, t);
      release(trace, KeepReason::Slow, out);
    } else {
      set_verdict(trace, Verdict{Verdict::Until, t + limits_.grace}, t);
    }
    return;
  }
  if (failed) {
    set_verdict(trace, Verdict{Verdict::Kept, {}, KeepReason::Failed}, t);
    release(trace, KeepReason::Failed, out);
  } else if (duration) {
    set_verdict(trace, Verdict{Verdict::Until, t + limits_.grace}, t);
  }
}

void TickBuffer::release(u128 trace, KeepReason reason, std::vector<SpanRecord>& out) {
  auto it = traces_.find(trace);
  if (it == traces_.end()) return;
  for (auto& s : it->second.spans) out.push_back(annotated(std::move(s), reason));
  traces_.erase(it);
}

void TickBuffer::sweep(TimePoint t, bool forced, std::vector<SpanRecord>& out) {
  if (!forced && last_sweep_ && t - *last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = t;
  std::vector<u128> ids;
  for (const auto& [id, h] : traces_) ids.push_back(id);
  for (u128 id : ids) {
    const Verdict* v = verdict_of(id);
    if (v == nullptr || v->kind == Verdict::Dropped) {
      traces_.erase(id);
    } else if (v->kind == Verdict::Kept) {
      release(id, v->reason, out);
    } else if (v->kind == Verdict::Until) {
      if (t >= v->deadline) {
        set_verdict(id, Verdict{Verdict::Dropped}, t);
        traces_.erase(id);
      }
    } else if (t - traces_[id].opened >= limits_.root_wait) {
      set_verdict(id, Verdict{Verdict::Kept, {}, KeepReason::Unbounded}, t);
      release(id, KeepReason::Unbounded, out);
    }
  }
  for (auto it = repeats_.begin(); it != repeats_.end();)
    it = t - it->second >= limits_.repeat ? repeats_.erase(it) : std::next(it);
  auto& table = verdicts();
  for (auto it = table.begin(); it != table.end();) {
    auto kind = it->second.verdict.kind;
    auto age = t - it->second.set_at;
    bool open = kind == Verdict::Open || kind == Verdict::Until;
    bool expired = open ? age >= std::chrono::seconds(360) : age >= std::chrono::seconds(300);
    it = expired ? table.erase(it) : std::next(it);
  }
}

bool TickBuffer::force_flush(std::chrono::milliseconds timeout) {
  std::vector<SpanRecord> out;
  {
    std::lock_guard vlock(g_verdicts_mu);
    std::lock_guard hlock(held_mu_);
    sweep(now(), true, out);
  }
  for (auto& s : out) inner_->on_end(std::move(s));
  return inner_->force_flush(timeout);
}

bool TickBuffer::shutdown(std::chrono::milliseconds timeout) {
  std::vector<SpanRecord> out;
  {
    std::lock_guard vlock(g_verdicts_mu);
    std::lock_guard hlock(held_mu_);
    sweep(now(), true, out);
    auto t = now();
    for (const auto& [id, h] : traces_) set_verdict(id, Verdict{Verdict::Dropped}, t);
    traces_.clear();
  }
  for (auto& s : out) inner_->on_end(std::move(s));
  return inner_->shutdown(timeout);
}

void keep_current(KeepReason reason) {
  auto ctx = current_span_context();
  if (!ctx || !is_tick_context(*ctx)) return;
  std::lock_guard lock(g_verdicts_mu);
  const Verdict* v = verdict_of(ctx->trace_id);
  if (v && (v->kind == Verdict::Open || v->kind == Verdict::Until))
    set_verdict(ctx->trace_id, Verdict{Verdict::Kept, {}, reason}, now());
}

bool undecided(const SpanContext& ctx) {
  if (!is_tick_context(ctx)) return false;
  std::lock_guard lock(g_verdicts_mu);
  const Verdict* v = verdict_of(ctx.trace_id);
  return v && v->kind != Verdict::Kept;
}

void set_notes_host_roots(bool on) {
  g_notes_host_roots.store(on, std::memory_order_release);
}

void note_child_of(const SpanContext& parent, const SpanContext&) {
  if (!g_notes_host_roots.load(std::memory_order_acquire) || !parent.valid() || !parent.remote) return;
  std::uint64_t t = low64(parent.trace_id);
  if (parent.span_id != derived_span_id(t, 0)) return;
  std::lock_guard lock(g_rooted_mu);
  auto& r = rooted();
  auto n = now();
  if (r.size() >= 1024 && !r.contains(t)) {
    for (auto it = r.begin(); it != r.end();)
      it = n - it->second >= std::chrono::seconds(600) ? r.erase(it) : std::next(it);
    if (r.size() >= 1024) {
      auto oldest = r.begin();
      for (auto it = r.begin(); it != r.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      r.erase(oldest);
    }
  }
  r.try_emplace(t, n);
}

bool host_root_is_worth_exporting(std::uint64_t trace, bool succeeded, double duration_ms) {
  if (!(duration_ms < 1000.0) || !g_notes_host_roots.load(std::memory_order_acquire) || !succeeded)
    return true;
  std::lock_guard lock(g_rooted_mu);
  return rooted().contains(trace);
}

}  // namespace vantrel_types::telemetry::ticks

namespace vantrel_types::telemetry {
void keep_tick(ticks::KeepReason reason) {
  ticks::keep_current(reason);
}
}  // namespace vantrel_types::telemetry
