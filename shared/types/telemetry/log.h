// Call-site interface of the process's structured logging: events with a message and named fields,
// and named spans with fields. Every module logs through these macros only.
//
//   VLOG_INFO("vantrel_daemon_shared::socket", "claimed socket", {"path", path});
//   vantrel_types::logging::Span span("vantrel_core::compile", "compile", {{"profiles", n}});
//
// A disabled event costs one level comparison: fields are not built unless the event is enabled.
// Targets are module paths ("vantrel::ui", "vantrel_core::lock_policy"); filter directives such as
// "warn,vantrel=info" match them by prefix.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel_types::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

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
};

// True when an event of `level` under `target` passes at least one installed sink's filter.
// Cheap: a comparison against the process-wide maximum level first.
bool enabled(Level level, std::string_view target) noexcept;

// Hands one event to every sink whose filter passes it. Never throws; never fails the caller.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

// A named span, entered on construction and closed on destruction (RAII). Events emitted on this
// thread while it is open belong to it.
class Span {
 public:
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {}) noexcept;
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds or replaces a field of the span.
  void record(const Field& field) noexcept;

 private:
  void* state_ = nullptr;  // owned by the telemetry implementation
};

}  // namespace vantrel_types::logging

#define VANTREL_LOG(level, target, message, ...)                                                       \
  do {                                                                                                 \
    if (::vantrel_types::logging::enabled((level), (target)))                                          \
      ::vantrel_types::logging::emit((level), (target), (message), {__VA_ARGS__});                      \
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
