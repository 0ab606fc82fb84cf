// The process-wide dispatcher behind log.h: the span registry, the per-thread current span and the
// chain of sinks, each with its own filter. Internal to the telemetry library and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/log.h"

namespace vantrel_types::logging {

struct OwnedField {
  std::string key;
  FieldValue value;
};

class Dispatcher;

namespace detail {

struct TimingRecord;    // span timing sink
struct OtelSpanState;   // trace export sink
struct CarriedRecord {  // remote trace carried by a carrier span
  std::uint64_t trace = 0;
  bool quiet = false;
};

struct SpanData {
  const Dispatcher* owner = nullptr;
  std::uint64_t id = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::shared_ptr<SpanData> parent;  // contextual parent at creation, or none for a root
  std::uint32_t enabled_mask = 0;    // bit i: sink i enabled this span
  std::chrono::steady_clock::time_point start_mono;
  std::chrono::system_clock::time_point start_wall;
  // Set when the owning Span was destroyed on another thread than its own: never current again.
  std::atomic<bool> abandoned{false};

  // Guards fields and the extension records below.
  mutable std::mutex mu;
  std::vector<OwnedField> fields;
  std::shared_ptr<TimingRecord> timing;
  std::shared_ptr<OtelSpanState> otel;
  std::optional<CarriedRecord> carried;

  ~SpanData();  // closes the span: every sink that enabled it sees on_close
  bool declares(std::string_view key) const;
  const FieldValue* field(std::string_view key) const;  // caller holds mu
};

}  // namespace detail

using SpanPtr = std::shared_ptr<detail::SpanData>;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const char* file = nullptr;
  unsigned line = 0;
  const detail::SpanData* parent = nullptr;  // the span the event belongs to (explicit or current)
  std::chrono::system_clock::time_point time;
  bool notice = false;  // emitted as a notice (notice.h): the terminal's short lines show it
};

// One sink of the chain. Notifications arrive on the thread that creates, records, enters, exits
// or closes the span (closing may happen on any thread holding the last reference).
class Sink {
 public:
  virtual ~Sink() = default;
  // Filters. `for_span` distinguishes span call sites from events.
  virtual bool enabled(Level level, std::string_view target, bool for_span, std::string_view name) const = 0;
  // Most verbose level this sink can ever enable (kLevelOff = never).
  virtual std::uint8_t most_verbose() const = 0;
  virtual void on_new_span(detail::SpanData&) {}
  virtual void on_record(detail::SpanData&, const Field&) {}
  virtual void on_enter(detail::SpanData&) {}
  virtual void on_exit(detail::SpanData&) {}
  virtual void on_close(detail::SpanData&) {}
  virtual void on_event(const Event&) {}
};

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<std::unique_ptr<Sink>> sinks);
  bool any_enabled(Level level, std::string_view target, bool for_span, std::string_view name) const;
  std::uint8_t most_verbose() const { return most_verbose_; }
  const std::vector<std::unique_ptr<Sink>>& sinks() const { return sinks_; }
  std::size_t index_of(const Sink* sink) const;

  void dispatch_event(const Event& event) const;
  SpanPtr new_span(Level level, std::string_view target, std::string_view name,
                   std::initializer_list<Field> fields, SpanPtr parent) const;

 private:
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::uint8_t most_verbose_;
};

// The installed dispatcher, or nullptr before logging set-up.
Dispatcher* dispatcher() noexcept;
// Installs the process-wide dispatcher; false (and nothing changes) when one is installed.
bool install_dispatcher(std::unique_ptr<Dispatcher> d);
// Tests only: replaces whatever is installed (the previous one is kept alive, never freed).
void replace_dispatcher_for_test(std::unique_ptr<Dispatcher> d);

// The calling thread's current span, or null.
SpanPtr current_span() noexcept;
// The nearest ancestor (or the span itself) that sink `index` enabled.
const detail::SpanData* nearest_enabled(const detail::SpanData* span, std::size_t index) noexcept;

// Emits an event with owned field storage (used by sinks that report on their own).
void emit_owned(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
                const detail::SpanData* parent = nullptr);

std::string field_value_text(const FieldValue& v);  // debug text of a value (strings unquoted)

}  // namespace vantrel_types::logging
