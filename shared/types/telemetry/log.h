// Call-site interface of the process's structured logging: events with a message and named fields,
// and named spans with fields. Every module logs through these macros only.
//
//   VLOG_INFO("vantrel_daemon_shared::socket", "claimed socket", {"path", path});
//   vantrel_types::logging::Span span("vantrel_core::compile", "compile", {{"profiles", n}});
//
// A disabled event costs one level comparison: fields are not built unless the event is enabled.
// Targets are module paths ("vantrel::ui", "vantrel_core::lock_policy"); filter directives such as
// "warn,vantrel=info" match them by prefix.
//
// Spans: a `Span` is entered on the thread that constructs it and closed once the `Span` and every
// `SpanHandle` to it are gone. Construct and destroy a `Span` on one thread. Code that moves between
// threads (a coroutine resumed elsewhere) keeps a `SpanHandle` and enters it around each synchronous
// step with `SpanHandle::enter()`. Fields a span may record later are declared at creation with
// `Field::empty(key)`: `record_failure` fills only declared fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel_types::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A declared field without a value yet.
struct Empty {
  bool operator==(const Empty&) const = default;
};

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Empty>;

struct Field {
  std::string_view key;
  FieldValue value;

  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view k, long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view k, long long v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, Empty) : key(k), value(Empty{}) {}

  // A field declared now and recorded later (e.g. "otel.status_code", "error.type").
  static Field empty(std::string_view k) { return Field(k, Empty{}); }
};

// True when an event of `level` under `target` passes at least one installed sink's filter.
// Cheap: a comparison against the process-wide most verbose level first. Before logging set-up
// nothing is enabled.
bool enabled(Level level, std::string_view target) noexcept;
// True when a span `name` of `level` under `target` would be recorded by at least one sink: what
// `Span` and `SpanHandle::create` test before they build anything. A caller whose fields cost
// something to build (strings put together per call) tests this first.
bool span_enabled(Level level, std::string_view target, std::string_view name) noexcept;

// Hands one event to every sink whose filter passes it. Never throws; never fails the caller.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;
// The same, with the source location of the logging statement.
void emit_at(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields, const char* file, unsigned line) noexcept;

namespace detail {
struct SpanData;
}

class SpanHandle;

// A named span, entered on construction and closed on destruction (RAII). Events emitted on this
// thread while it is open belong to it. A span whose level no sink enables is empty: it records
// nothing and costs one level comparison.
class Span {
 public:
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {}) noexcept;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {}) noexcept;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds or replaces a field of the span.
  void record(const Field& field) noexcept;

  // False for the empty span.
  bool is_enabled() const noexcept { return state_ != nullptr; }
  // The span's registry id (0 for the empty span); unique among open spans.
  std::uint64_t id() const noexcept;
  // A shared reference that keeps the span open and can enter it on any thread.
  SpanHandle handle() const noexcept;

 private:
  std::shared_ptr<detail::SpanData> state_;
};

// A shared reference to a span (possibly the empty one). Copyable; the span closes when the last
// reference and its owning Span are gone.
class SpanHandle {
 public:
  SpanHandle() = default;
  explicit SpanHandle(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {}

  // A span that is not entered anywhere; enter it with enter(). Parent: the current span.
  static SpanHandle create(Level level, std::string_view target, std::string_view name,
                           std::initializer_list<Field> fields = {}) noexcept;
  // The calling thread's current span (empty when none).
  static SpanHandle current() noexcept;

  // Makes the span the calling thread's current span until the guard is dropped (same thread).
  class Entered {
   public:
    explicit Entered(std::shared_ptr<detail::SpanData> data) noexcept;
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    std::shared_ptr<detail::SpanData> data_;
  };
  [[nodiscard]] Entered enter() const noexcept { return Entered(data_); }

  void record(const Field& field) const noexcept;
  bool is_enabled() const noexcept { return data_ != nullptr; }
  std::uint64_t id() const noexcept;
  // Drops this reference now.
  void reset() noexcept { data_.reset(); }

  const std::shared_ptr<detail::SpanData>& data() const noexcept { return data_; }

 private:
  std::shared_ptr<detail::SpanData> data_;
};

}  // namespace vantrel_types::logging

#define VANTREL_LOG(level, target, message, ...)                                               \
  do {                                                                                         \
    if (::vantrel_types::logging::enabled((level), (target)))                                  \
      ::vantrel_types::logging::emit_at((level), (target), (message), {__VA_ARGS__}, __FILE__, \
                                        static_cast<unsigned>(__LINE__));                      \
  } while (0)

#define VLOG_TRACE(target, message, ...) \
  VANTREL_LOG(::vantrel_types::logging::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) \
  VANTREL_LOG(::vantrel_types::logging::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) \
  VANTREL_LOG(::vantrel_types::logging::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) \
  VANTREL_LOG(::vantrel_types::logging::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) \
  VANTREL_LOG(::vantrel_types::logging::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
