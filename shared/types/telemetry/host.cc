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

bool init_mobile(std::shared_ptr<MobileLogSink> sink) {
  std::call_once(g_mobile_once, [&] {
    if (dispatcher() != nullptr || !sink) return;
    const char* raw = std::getenv(kLogFilterVariable);
    std::optional<std::string_view> directives;
    if (raw != nullptr && *raw != 0) directives = raw;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(make_line_sink(Filter::parse_or(directives, "info"), [sink](std::string_view line) {
      std::string text = sanitize_utf8(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) sink->deliver_line(text);
    }));
    sinks.push_back(make_span_timing_sink(Filter::parse_or(directives, "info")));
    g_mobile_installed = install_dispatcher(std::make_unique<Dispatcher>(std::move(sinks)));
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
