#include "shared/types/telemetry/dispatch.h"

#include <algorithm>
#include <cstdio>

#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_types::logging {
namespace {

std::atomic<std::uint8_t> g_most_verbose{kLevelOff};
std::atomic<Dispatcher*> g_dispatcher{nullptr};
// Dispatchers a test replaced: a thread may still log through one, so they live on, and they stay
// reachable from here, so that a leak check does not take them for a leak.
std::mutex g_replaced_mutex;
std::vector<Dispatcher*>* g_replaced = nullptr;
std::atomic<std::uint64_t> g_next_span_id{1};

struct StackEntry {
  std::weak_ptr<detail::SpanData> span;
  const detail::SpanData* raw;
};
thread_local std::vector<StackEntry> t_stack;

void push_current(const SpanPtr& span) {
  t_stack.push_back({span, span.get()});
}

// Removes the innermost entry of `span` from this thread's stack; false when it is not there.
bool pop_current(const detail::SpanData* span) {
  for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it) {
    if (it->raw == span) {
      t_stack.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

void notify_enter(detail::SpanData& span) {
  if (span.owner == nullptr) return;
  const auto& sinks = span.owner->sinks();
  for (std::size_t i = 0; i < sinks.size(); ++i)
    if (span.enabled_mask & (1u << i)) sinks[i]->on_enter(span);
}

void notify_exit(detail::SpanData& span) {
  if (span.owner == nullptr) return;
  const auto& sinks = span.owner->sinks();
  for (std::size_t i = sinks.size(); i-- > 0;)
    if (span.enabled_mask & (1u << i)) sinks[i]->on_exit(span);
}

void record_into(const SpanPtr& span, const Field& field) noexcept {
  if (!span) return;
  try {
    {
      std::lock_guard lock(span->mu);
      auto it = std::find_if(span->fields.begin(), span->fields.end(),
                             [&](const OwnedField& f) { return f.key == field.key; });
      if (it != span->fields.end())
        it->value = field.value;
      else
        span->fields.push_back({std::string(field.key), field.value});
    }
    if (span->owner == nullptr) return;
    const auto& sinks = span->owner->sinks();
    for (std::size_t i = 0; i < sinks.size(); ++i)
      if (span->enabled_mask & (1u << i)) sinks[i]->on_record(*span, field);
  } catch (...) {
  }
}

}  // namespace

detail::SpanData::~SpanData() {
  if (owner == nullptr) return;
  try {
    const auto& sinks = owner->sinks();
    for (std::size_t i = 0; i < sinks.size(); ++i)
      if (enabled_mask & (1u << i)) sinks[i]->on_close(*this);
  } catch (...) {
  }
}

bool detail::SpanData::declares(std::string_view key) const {
  std::lock_guard lock(mu);
  return field(key) != nullptr;
}

const FieldValue* detail::SpanData::field(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f.value;
  return nullptr;
}

Dispatcher::Dispatcher(std::vector<std::unique_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {
  most_verbose_ = kLevelOff;
  for (const auto& s : sinks_) most_verbose_ = std::min(most_verbose_, s->most_verbose());
}

bool Dispatcher::any_enabled(Level level, std::string_view target, bool for_span,
                             std::string_view name) const {
  for (const auto& s : sinks_)
    if (s->enabled(level, target, for_span, name)) return true;
  return false;
}

std::size_t Dispatcher::index_of(const Sink* sink) const {
  for (std::size_t i = 0; i < sinks_.size(); ++i)
    if (sinks_[i].get() == sink) return i;
  return sinks_.size();
}

void Dispatcher::dispatch_event(const Event& event) const {
  for (const auto& s : sinks_) {
    if (!s->enabled(event.level, event.target, false, {})) continue;
    try {
      s->on_event(event);
    } catch (...) {
    }
  }
}

SpanPtr Dispatcher::new_span(Level level, std::string_view target, std::string_view name,
                             std::initializer_list<Field> fields, SpanPtr parent) const {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < sinks_.size() && i < 32; ++i)
    if (sinks_[i]->enabled(level, target, true, name)) mask |= 1u << i;
  if (mask == 0) return nullptr;
  auto span = std::make_shared<detail::SpanData>();
  span->owner = this;
  span->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  span->level = level;
  span->target = std::string(target);
  span->name = std::string(name);
  span->parent = std::move(parent);
  span->enabled_mask = mask;
  span->start_mono = std::chrono::steady_clock::now();
  span->start_wall = std::chrono::system_clock::now();
  span->fields.reserve(fields.size());
  for (const auto& f : fields) span->fields.push_back({std::string(f.key), f.value});
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (!(mask & (1u << i))) continue;
    try {
      sinks_[i]->on_new_span(*span);
    } catch (...) {
    }
  }
  return span;
}

Dispatcher* dispatcher() noexcept {
  return g_dispatcher.load(std::memory_order_acquire);
}

bool install_dispatcher(std::unique_ptr<Dispatcher> d) {
  Dispatcher* expected = nullptr;
  Dispatcher* raw = d.get();
  if (!g_dispatcher.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  g_most_verbose.store(raw->most_verbose(), std::memory_order_release);
  d.release();  // lives for the rest of the process
  return true;
}

void replace_dispatcher_for_test(std::unique_ptr<Dispatcher> d) {
  Dispatcher* raw = d.release();
  if (Dispatcher* old = g_dispatcher.exchange(raw, std::memory_order_acq_rel)) {
    std::lock_guard lock(g_replaced_mutex);
    if (g_replaced == nullptr) g_replaced = new std::vector<Dispatcher*>;
    g_replaced->push_back(old);
  }
  g_most_verbose.store(raw ? raw->most_verbose() : kLevelOff, std::memory_order_release);
}

SpanPtr current_span() noexcept {
  while (!t_stack.empty()) {
    auto& top = t_stack.back();
    SpanPtr s = top.span.lock();
    if (s && !s->abandoned.load(std::memory_order_relaxed)) return s;
    if (!s) {
      t_stack.pop_back();
      continue;
    }
    // An abandoned span below the top would hide its parent: search further down.
    for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it) {
      SpanPtr below = it->span.lock();
      if (below && !below->abandoned.load(std::memory_order_relaxed)) return below;
    }
    return nullptr;
  }
  return nullptr;
}

const detail::SpanData* nearest_enabled(const detail::SpanData* span, std::size_t index) noexcept {
  for (; span != nullptr; span = span->parent.get())
    if (span->enabled_mask & (1u << index)) return span;
  return nullptr;
}

void emit_owned(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                const detail::SpanData* parent) {
  auto* d = dispatcher();
  if (d == nullptr) return;
  SpanPtr current;
  if (parent == nullptr) {
    current = current_span();
    parent = current.get();
  }
  Event e{level, target, message, fields, nullptr, 0, parent, std::chrono::system_clock::now()};
  d->dispatch_event(e);
}

std::string field_value_text(const FieldValue& v) {
  struct V {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(Empty) const { return ""; }
  };
  return std::visit(V{}, v);
}

// ---- log.h ----

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  auto* d = dispatcher();
  return d != nullptr && d->any_enabled(level, target, false, {});
}

bool span_enabled(Level level, std::string_view target, std::string_view name) noexcept {
  if (static_cast<std::uint8_t>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  auto* d = dispatcher();
  return d != nullptr && d->any_enabled(level, target, true, name);
}

namespace {
// The source file a line names, relative to the source root: the compiler's __FILE__ is the path it
// was given, absolute (the tree's folder) or relative to the build folder ("../daemon/..."), and a
// log line names no build's folder. A view into the same text: nothing is copied.
const char* source_relative(const char* file) noexcept {
  if (file == nullptr) return nullptr;
  std::string_view path(file);
  constexpr std::string_view kRoot = VANTREL_TELEMETRY_SOURCE_ROOT "/";
  if (path.starts_with(kRoot)) path.remove_prefix(kRoot.size());
  for (;;) {
    if (path.starts_with("./"))
      path.remove_prefix(2);
    else if (path.starts_with("../"))
      path.remove_prefix(3);
    else
      break;
  }
  return path.data();
}

void emit_event(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields, const char* file, unsigned line, bool notice) noexcept {
  file = source_relative(file);
  try {
    auto* d = dispatcher();
    if (d == nullptr) return;
    SpanPtr current = current_span();
    Event e{level, target, message,       std::span<const Field>(fields.begin(), fields.size()),
            file,  line,   current.get(), std::chrono::system_clock::now(),
            notice};
    d->dispatch_event(e);
  } catch (...) {
  }
}
}  // namespace

void emit_at(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields, const char* file, unsigned line) noexcept {
  emit_event(level, target, message, fields, file, line, false);
}

void emit_notice_at(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields, const char* file, unsigned line) noexcept {
  emit_event(level, target, message, fields, file, line, true);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  emit_at(level, target, message, fields, nullptr, 0);
}

namespace {
SpanPtr make_span(Level level, std::string_view target, std::string_view name,
                  std::initializer_list<Field> fields) noexcept {
  if (static_cast<std::uint8_t>(level) < g_most_verbose.load(std::memory_order_relaxed)) return nullptr;
  auto* d = dispatcher();
  if (d == nullptr) return nullptr;
  try {
    return d->new_span(level, target, name, fields, current_span());
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields) noexcept
    : Span(Level::Info, target, name, fields) {}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) noexcept
    : state_(make_span(level, target, name, fields)) {
  if (!state_) return;
  try {
    push_current(state_);
  } catch (...) {
  }
  notify_enter(*state_);
}

Span::~Span() {
  if (!state_) return;
  notify_exit(*state_);
  if (!pop_current(state_.get())) state_->abandoned.store(true, std::memory_order_relaxed);
}

void Span::record(const Field& field) noexcept {
  record_into(state_, field);
}
std::uint64_t Span::id() const noexcept {
  return state_ ? state_->id : 0;
}
SpanHandle Span::handle() const noexcept {
  return SpanHandle(state_);
}

SpanHandle SpanHandle::create(Level level, std::string_view target, std::string_view name,
                              std::initializer_list<Field> fields) noexcept {
  return SpanHandle(make_span(level, target, name, fields));
}

SpanHandle SpanHandle::current() noexcept {
  return SpanHandle(current_span());
}

SpanHandle::Entered::Entered(std::shared_ptr<detail::SpanData> data) noexcept : data_(std::move(data)) {
  if (!data_) return;
  try {
    push_current(data_);
  } catch (...) {
    data_.reset();
    return;
  }
  notify_enter(*data_);
}

SpanHandle::Entered::~Entered() {
  if (!data_) return;
  notify_exit(*data_);
  pop_current(data_.get());
}

void SpanHandle::record(const Field& field) const noexcept {
  record_into(data_, field);
}
std::uint64_t SpanHandle::id() const noexcept {
  return data_ ? data_->id : 0;
}

}  // namespace vantrel_types::logging
