#include "shared/types/telemetry/host.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/span_timing.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::logging {
namespace {
std::once_flag g_mobile_once;
std::atomic<bool> g_mobile_installed{false};
}  // namespace

namespace {

// One JSON object a event for the host: "timestamp", "level", every field at top level (the message
// under "message"), then "target", "filename" and "line_number". No span keys: the host has no
// trace pipeline to join them to.
class MobileLineSink final : public Sink {
 public:
  MobileLineSink(Filter filter, std::shared_ptr<MobileLogSink> sink)
      : filter_(std::move(filter)), sink_(std::move(sink)) {}

  bool enabled(Level level, std::string_view target, bool, std::string_view) const override {
    return filter_.enabled(level, target);
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_event(const Event& event) override {
    std::string line = "{\"timestamp\":\"";
    append_rfc3339_micros(line, event.time);
    line += "\",\"level\":\"";
    line += level_name(event.level);
    line += "\",\"message\":";
    append_json_string(line, event.message);
    for (const auto& f : event.fields) {
      if (f.key == "message" || f.key == "timestamp" || f.key == "level") continue;
      line.push_back(',');
      append_json_string(line, f.key);
      line.push_back(':');
      append_json_value(line, f.value);
    }
    line += ",\"target\":";
    append_json_string(line, event.target);
    if (event.file != nullptr) {
      line += ",\"filename\":";
      append_json_string(line, event.file);
    }
    if (event.line != 0) line += ",\"line_number\":" + std::to_string(event.line);
    line += "}\n";
    emit(line);
  }

 private:
  // What the host's writer does on flush: invalid UTF-8 replaced, trailing line breaks removed, and
  // nothing delivered when nothing is left.
  void emit(std::string_view buffered) const {
    std::string text = sanitize_utf8(buffered);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) sink_->deliver_line(text);
  }

  Filter filter_;
  std::shared_ptr<MobileLogSink> sink_;
};

}  // namespace

std::unique_ptr<Dispatcher> mobile_subscriber(std::shared_ptr<MobileLogSink> sink) {
  const char* raw = std::getenv(kLogFilterVariable);
  std::optional<std::string_view> directives;
  if (raw != nullptr && *raw != 0) directives = raw;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<MobileLineSink>(Filter::parse_or(directives, "info"), std::move(sink)));
  sinks.push_back(make_span_timing_sink(Filter::parse_or(directives, "info")));
  return std::make_unique<Dispatcher>(std::move(sinks));
}

bool init_mobile(std::shared_ptr<MobileLogSink> sink) {
  std::call_once(g_mobile_once, [&] {
    if (dispatcher() != nullptr || !sink) return;
    g_mobile_installed = install_dispatcher(mobile_subscriber(std::move(sink)));
  });
  return g_mobile_installed.load();
}

bool sink_selftest(std::atomic<bool>& done, std::string_view lib, bool installed) {
  if (done.load()) return false;
  if (!enabled(Level::Warn, "vantrel.sink_selftest")) return false;
  if (done.exchange(true)) return false;
  VLOG_WARN("vantrel.sink_selftest", "sink_selftest", {"lib", lib}, {"installed", installed});
  return true;
}

void ui_span_close_triggered(std::string_view name, std::optional<double> duration_ms,
                             std::optional<double> start_unix_ms, std::string_view trace_id16, bool ok,
                             std::optional<std::string_view> error) {
  std::string err;
  if (error) err = telemetry::truncate_for_span(vantrel_runtime::trim_white_space(*error), 200);
  if (enabled(Level::Info, "vantrel::ui")) {
    std::vector<Field> fields;
    fields.emplace_back("span_name", name);
    if (duration_ms) fields.emplace_back("dur_ms", *duration_ms);
    if (start_unix_ms) fields.emplace_back("start_unix_ms", *start_unix_ms);
    fields.emplace_back("trace_id", trace_id16);
    fields.emplace_back("ok", ok);
    if (error) fields.emplace_back("err", std::string_view(err));
    emit_owned(Level::Info, "vantrel::ui", "ui_span_close", fields);
  }
  telemetry::export_root_span(name, start_unix_ms, trace_id16, ok, duration_ms.value_or(0));
}

}  // namespace vantrel_types::logging

namespace vantrel_types::telemetry {

void export_root_span(std::string_view name, std::optional<double> start_unix_ms, std::string_view trace_id16,
                      bool ok, double duration_ms) {
  vantrel_span_state::export_root_span(name, {}, start_unix_ms, trace_id16, ok, duration_ms);
}

ui_trace::UiTraceKeys ui_trace::UiTraceKeys::take(std::string_view payload) {
  UiTraceKeys out{std::nullopt, std::string(payload), false};
  if (payload.find("\"vnTrace") == std::string_view::npos) return out;
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto it = j.find("vnTraceId"); it != j.end()) {
    if (it->is_string() && parse_trace_id16(it->get<std::string>())) out.trace_id = it->get<std::string>();
    j.erase(it);
  }
  if (auto it = j.find("vnTraceQuiet"); it != j.end()) {
    out.quiet = it->is_boolean() && it->get<bool>();
    j.erase(it);
  }
  out.payload = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

}  // namespace vantrel_types::telemetry
