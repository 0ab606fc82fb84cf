// Records the events and the closed spans of the process while it lives, for tests that check what
// a round logged and which error kind its spans carry.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/types/telemetry/dispatch.h"

namespace vantrel_sync::engine::testing {

struct LoggedEvent {
  vantrel_types::logging::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};
struct ClosedSpan {
  std::string name;
  std::map<std::string, std::string> fields;
};

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Recorder>(*this);
    std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
    sinks.push_back(std::move(sink));
    vantrel_types::logging::replace_dispatcher_for_test(
        std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  }
  ~LogCapture() { vantrel_types::logging::replace_dispatcher_for_test(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<ClosedSpan> spans(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<ClosedSpan> out;
    for (const auto& s : spans_)
      if (s.name == name) out.push_back(s);
    return out;
  }
  // Events whose message begins with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
  }

 private:
  static std::string text(const vantrel_types::logging::FieldValue& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>)
            return x;
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else if constexpr (std::is_same_v<T, vantrel_types::logging::Empty>)
            return "";
          else
            return std::to_string(x);
        },
        v);
  }

  class Recorder final : public vantrel_types::logging::Sink {
   public:
    explicit Recorder(LogCapture& owner) : owner_(owner) {}
    bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
      return true;
    }
    std::uint8_t most_verbose() const override { return 0; }
    void on_close(vantrel_types::logging::detail::SpanData& span) override {
      ClosedSpan s;
      s.name = span.name;
      {
        std::lock_guard lock(span.mu);
        for (const auto& f : span.fields) s.fields[f.key] = text(f.value);
      }
      std::lock_guard lock(owner_.mutex_);
      owner_.spans_.push_back(std::move(s));
    }
    void on_event(const vantrel_types::logging::Event& e) override {
      LoggedEvent out{e.level, std::string(e.message), {}};
      for (const auto& f : e.fields) out.fields[std::string(f.key)] = text(f.value);
      std::lock_guard lock(owner_.mutex_);
      owner_.events_.push_back(std::move(out));
    }

   private:
    LogCapture& owner_;
  };

  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
  std::vector<ClosedSpan> spans_;
};

}  // namespace vantrel_sync::engine::testing
