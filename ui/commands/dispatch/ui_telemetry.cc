#include "ui/commands/dispatch/ui_telemetry.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "shared/daemon_shared/consent.h"
#include "shared/runtime/unicode.h"
#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/host.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/otel_state.h"
#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/reports_and_diagnostics.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_ui_commands::ui_telemetry {
namespace {

namespace telemetry = vantrel_types::telemetry;
constexpr std::string_view kTarget = "vantrel_ui_commands::ui_telemetry";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal port from 0 to 65535, one leading "+" allowed.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A value a request header may carry: no control character other than tab.
bool header_value_ok(std::string_view value) {
  return telemetry::grpc::is_visible_header_text(value);
}

std::optional<double> positive_finite(std::optional<double> v) {
  if (v && std::isfinite(*v) && *v > 0) return v;
  return std::nullopt;
}

}  // namespace

std::optional<RemoteTrace> current_remote_trace() {
  auto trace = vantrel_span_state::remote_trace();
  if (!trace || *trace == 0) return std::nullopt;
  return RemoteTrace{*trace, vantrel_span_state::remote_trace_is_quiet()};
}

// ---- Trace contexts -------------------------------------------------------------------------------

std::optional<SpanContext> span_context(const logging::SpanHandle& span) {
  if (!span.is_enabled()) return std::nullopt;
  auto ctx = telemetry::span_context_of(span.data().get());
  if (!ctx || !ctx->valid()) return std::nullopt;
  return ctx;
}

logging::SpanHandle linked_root(logging::SpanHandle span, const std::optional<SpanContext>& context) {
  telemetry::add_link(span, context);
  return span;
}

Issued Issued::of(const logging::SpanHandle& span) {
  Issued out;
  if (!span.is_enabled()) return out;
  out.context = span_context(span);
  auto entered = span.enter();
  out.trace_id = telemetry::current_trace_id16();
  return out;
}

const logging::SpanHandle& Issued::adopt(const logging::SpanHandle& span) const {
  if (!span.is_enabled()) return span;
  if (context) {
    telemetry::TraceParent parent{context->trace_id, context->span_id, context->sampled()};
    telemetry::set_remote_parent(span, parent, telemetry::trace_state_says(context->trace_state, "mapped"),
                                 telemetry::trace_state_says(context->trace_state, "quiet"));
  }
  if (trace_id && span.data()->declares("trace_id")) span.record({"trace_id", *trace_id});
  return span;
}

// ---- Command spans --------------------------------------------------------------------------------

std::optional<std::string> validated_ui_trace_id(const std::optional<std::string>& id) {
  if (!id || id->size() != 16) return std::nullopt;
  for (char c : *id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return id;
}

void adopt_ui_trace_id(const logging::SpanHandle& span, const std::optional<std::string>& id) {
  if (!id || !span.is_enabled()) return;
  if (telemetry::accept_remote(span, std::nullopt, *id)) return;
  if (span.data()->declares("trace_id")) span.record({"trace_id", *id});
}

std::optional<std::string> adopt_vn_trace_id(const logging::SpanHandle& span,
                                             const std::optional<std::string>& id) {
  auto valid = validated_ui_trace_id(id);
  adopt_ui_trace_id(span, valid);
  return valid;
}

// ---- HTTP client spans ----------------------------------------------------------------------------

HttpTarget http_target_of(std::string_view url) {
  HttpTarget out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  const std::string scheme = ascii_lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path_part = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::optional<std::string_view> port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      out.address = std::string(authority.substr(1));
    } else {
      out.address = std::string(authority.substr(1, close - 1));
      if (close + 1 < authority.size() && authority[close + 1] == ':')
        port_text = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.address = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    out.address = std::string(authority);
  }
  if (port_text) out.port = port_of(*port_text);
  if (!out.port) {
    if (scheme == "http" || scheme == "grpc") out.port = 80;
    if (scheme == "https" || scheme == "grpcs") out.port = 443;
  }
  out.path = path_part.starts_with("/") ? std::string(path_part) : std::string("/");
  return out;
}

logging::SpanHandle http_client_span(std::string_view method, std::string_view url, bool omit_template) {
  auto target = http_target_of(url);
  std::string otel_name = "HTTP " + std::string(method) + " " + target.address;
  auto port = target.port ? logging::Field("server.port", static_cast<unsigned>(*target.port))
                          : logging::Field::empty("server.port");
  auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "http.client",
                                          {{"otel.name", otel_name},
                                           {"otel.kind", "client"},
                                           logging::Field::empty("otel.status_code"),
                                           {"http.request.method", method},
                                           {"server.address", target.address},
                                           port,
                                           logging::Field::empty("url.template"),
                                           logging::Field::empty("http.response.status_code"),
                                           logging::Field::empty("error.type")});
  if (!omit_template) span.record({"url.template", telemetry::strip_url_query(target.path)});
  return span;
}

void record_http_status(const logging::SpanHandle& span, std::uint16_t status) {
  if (!span.is_enabled()) return;
  span.record({"http.response.status_code", static_cast<unsigned>(status)});
  if (status < 400) return;
  span.record({"error.type", std::to_string(status)});
  span.record({"otel.status_code", "ERROR"});
  telemetry::otel::mark_error(span, "HTTP " + std::to_string(status));
}

void record_http_failure(const logging::SpanHandle& span, std::string_view error_class) {
  if (!span.is_enabled()) return;
  span.record({"error.type", error_class});
  span.record({"otel.status_code", "ERROR"});
  telemetry::otel::mark_error(span, error_class);
}

void inject_trace_headers(std::map<std::string, std::string>& headers) {
  auto trace = telemetry::outbound_trace(std::nullopt);
  if (trace && trace->kind == telemetry::OutboundTrace::Kind::Mapped) {
    auto parent = trace->to_string();
    auto id = trace->trace_id16();
    if (header_value_ok(parent) && header_value_ok(id)) {
      headers["traceparent"] = parent;
      headers["trace_id"] = id;
      headers["tracestate"] = "vantrel=mapped";
      return;
    }
  }
  telemetry::grpc::outbound_headers([&headers](std::string_view key, std::string_view value) {
    if (header_value_ok(value)) headers[std::string(key)] = std::string(value);
  });
}

// ---- Start-up ------------------------------------------------------------------------------------

namespace {

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<bool> shell_telemetry_with(const telemetry::config::Vars& vars, bool dev_logging,
                                         std::string_view builtin_token) {
  bool all_off = false, exporters_off = false;
  if (auto v = vars.get("OTEL_SDK_DISABLED"); v && ascii_iequals(*v, "true"))
    all_off = exporters_off = true;
  else if (vars.get("VANTREL_OTEL") == "0")
    exporters_off = true;

  std::optional<std::string> override_host;
  const auto override_token = vars.get("VANTREL_POSTHOG_PROJECT_TOKEN");
  if (auto host = vars.get("VANTREL_POSTHOG_HOST"); host && override_token)
    override_host = without_trailing_slashes(*host);
  std::optional<std::string> base;
  if (auto b = vars.get("OTEL_EXPORTER_OTLP_ENDPOINT")) base = without_trailing_slashes(*b);

  std::optional<std::string> traces, logs;
  if (!exporters_off) {
    if (auto t = vars.get("OTEL_TRACES_EXPORTER"); t && ascii_iequals(*t, "none")) {
    } else if (auto e = vars.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
      traces = *e;
    } else if (base) {
      traces = *base + "/v1/traces";
    } else if (override_host) {
      traces = *override_host + "/i/v1/traces";
    } else if (vars.get("VANTREL_DEV_LOG_DIR")) {
      traces = "http://127.0.0.1:4318/v1/traces";
    }
    if (auto l = vars.get("OTEL_LOGS_EXPORTER"); l && ascii_iequals(*l, "none")) {
    } else if (auto e = vars.get("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT")) {
      logs = *e;
    } else if (base) {
      logs = *base + "/v1/logs";
    } else if (override_host) {
      logs = *override_host + "/i/v1/logs";
    }
  }
  // The shell may export without a gate only to this machine.
  if (traces && !telemetry::policy::url_host_is_loopback(*traces)) {
    telemetry::config::warn_server_only_once("traces");
    traces.reset();
  }
  if (logs && !telemetry::policy::url_host_is_loopback(*logs)) {
    telemetry::config::warn_server_only_once("logs");
    logs.reset();
  }
  // Only its notice matters here: the key itself is read again where it is used.
  const auto key = vars.get("VANTREL_TELEMETRY_ID_KEY");
  (void)telemetry::config::id_key(key ? std::optional<std::string_view>(*key) : std::nullopt);

  bool error_reports = false;
  if (!all_off && vars.get("VANTREL_ERROR_REPORTS") != "0") {
    if (vars.get("VANTREL_ERROR_REPORTS_URL"))
      error_reports = override_token || !vantrel_runtime::trim_white_space(builtin_token).empty();
    else if (override_host)
      error_reports = true;
    else
      error_reports = !vantrel_runtime::trim_white_space(builtin_token).empty();
  }

  if (dev_logging || traces || logs) return std::nullopt;
  return error_reports;
}

std::optional<bool> shell_telemetry() {
  return shell_telemetry_with(telemetry::config::Vars::environment(), logging::dev_logging_enabled(),
                              telemetry::config::builtin_project_token());
}

void install_shell_export() {
  namespace diagnostics = telemetry::diagnostics;
  auto marker = vantrel_daemon_shared::diagnostics_consent::marker_path();
  diagnostics::set_gate(marker ? diagnostics::DiagnosticsGate::marker(*marker)
                               : diagnostics::DiagnosticsGate::none());
  (void)logging::init_reports_and_diagnostics(kShellComponent);
}

// ---- The page's own spans -------------------------------------------------------------------------

namespace {

telemetry::otel::UiSpanExport export_of(const UiSpan& span, std::optional<std::string_view> error) {
  telemetry::otel::UiSpanExport out;
  out.name = span.name;
  out.trace_id16 = span.trace_id;
  out.ok = span.ok;
  out.error = error;
  out.start_unix_ms = positive_finite(span.start_unix_ms);
  out.duration_ms = positive_finite(span.duration_ms).value_or(0);
  if (span.trigger) out.trigger = *span.trigger;
  return out;
}

// The developer log's "ui_span_close" line, then the export while it is open. A non-blank error
// text is trimmed and cut to 200 characters.
void close_ui_span(const UiSpan& span, bool with_error) {
  std::string error;
  if (with_error && span.error && !vantrel_runtime::trim_white_space(*span.error).empty())
    error = telemetry::truncate_for_span(vantrel_runtime::trim_white_space(*span.error), 200);
  const auto data = export_of(span, error.empty() ? std::nullopt : std::optional<std::string_view>(error));
  if (telemetry::otel::ui_span_export_open()) telemetry::otel::export_ui_span_triggered_with(data);
  if (!logging::enabled(logging::Level::Info, "vantrel::ui")) return;
  std::vector<logging::Field> fields;
  fields.emplace_back("span_name", std::string_view(span.name));
  fields.emplace_back("dur_ms", data.duration_ms);
  if (data.start_unix_ms) fields.emplace_back("start_unix_ms", *data.start_unix_ms);
  fields.emplace_back("trace_id", std::string_view(span.trace_id));
  fields.emplace_back("ok", span.ok);
  if (!span.ok && !error.empty()) fields.emplace_back("err", std::string_view(error));
  logging::emit_owned(logging::Level::Info, "vantrel::ui", "ui_span_close", fields);
}

}  // namespace

void dev_trace_ui_span_triggered(bool enabled, const UiSpan& span) {
  if (enabled) close_ui_span(span, true);
}

void export_ui_span_triggered(const UiSpan& span) {
  if (logging::dev_logging_enabled()) {
    close_ui_span(span, false);
    return;
  }
  // The on-demand export: nothing unless a pipeline runs and, when gated, its gate was open recently.
  if (telemetry::otel::ui_span_export_open())
    telemetry::otel::export_ui_span_triggered_with(export_of(span, std::nullopt));
}

}  // namespace vantrel_ui_commands::ui_telemetry
