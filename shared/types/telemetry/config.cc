#include "shared/types/telemetry/config.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/trace_ids.h"

#ifndef VANTREL_BUILTIN_POSTHOG_TOKEN
#define VANTREL_BUILTIN_POSTHOG_TOKEN ""
#endif
#ifndef VANTREL_BUILTIN_POSTHOG_HOST
#define VANTREL_BUILTIN_POSTHOG_HOST "https://ingest.analytics.vantrel.example"
#endif

namespace vantrel_types::telemetry::config {
namespace {

constexpr std::string_view kProjectPrefix = "phc_";
constexpr std::string_view kPersonalPrefix = "phx_";

std::atomic<bool> g_traces_refused{false}, g_logs_refused{false}, g_key_warned{false};

void stderr_line(const std::string& text) {
  logging::write_all_fd(2, text + "\n");
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view builtin_project_token() {
  return VANTREL_BUILTIN_POSTHOG_TOKEN;
}
std::string_view builtin_host() {
  return VANTREL_BUILTIN_POSTHOG_HOST;
}

Vars Vars::environment() {
  return Vars{[](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }};
}

std::optional<std::string> Vars::get(std::string_view name) const {
  auto v = raw(name);
  if (!v) return std::nullopt;
  auto t = vantrel_runtime::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::chrono::milliseconds Vars::timeout(std::string_view name) const {
  auto v = get(name);
  if (!v) v = get("OTEL_EXPORTER_OTLP_TIMEOUT");
  if (!v) return std::chrono::seconds(5);
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::chrono::seconds(5);
  for (char c : s)
    if (c < '0' || c > '9') return std::chrono::seconds(5);
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || p != s.data() + s.size() || ms > static_cast<std::uint64_t>(INT64_MAX))
    return std::chrono::seconds(5);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<std::string> PostHog::authorization_for(std::string_view url) const {
  if (!url.starts_with(host)) return std::nullopt;
  if (url.size() != host.size() && url[host.size()] != '/') return std::nullopt;
  return "Bearer " + token;
}

std::map<std::string, std::string> auth_headers(const std::optional<std::string>& authorization) {
  if (!authorization) return {};
  return {{"Authorization", *authorization}};
}

std::optional<PostHog> build_time_credential(std::string_view component,
                                             const diagnostics::DiagnosticsGate& gate,
                                             std::string_view builtin_token,
                                             std::optional<std::string_view> host_var,
                                             std::string_view host) {
  if (builtin_token.empty() || gate.is_none() || component == "server") return std::nullopt;
  return PostHog{host_var ? strip_trailing_slashes(std::string(*host_var)) : std::string(host),
                 std::string(builtin_token)};
}

std::optional<std::string> project_token_warning(std::string_view token) {
  token = vantrel_runtime::trim_white_space(token);
  if (token.empty()) return std::nullopt;
  if (token.starts_with(kProjectPrefix) && token.size() >= 24 && token.size() <= 68) {
    bool ok = true;
    for (char c : token.substr(kProjectPrefix.size()))
      ok &= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ok) return std::nullopt;
  }
  if (token.starts_with(kPersonalPrefix))
    return "VANTREL_POSTHOG_PROJECT_TOKEN is a personal API key (" + std::string(kPersonalPrefix) +
           "\xE2\x80\xA6), which PostHog refuses for ingestion; use the project token (" +
           std::string(kProjectPrefix) + "\xE2\x80\xA6)";
  return "VANTREL_POSTHOG_PROJECT_TOKEN does not look like a PostHog project token (" +
         std::string(kProjectPrefix) + " + 20-64 letters or digits, got " +
         std::to_string(char_count(token)) +
         " characters); PostHog accepts a request with an unknown token and silently drops it";
}

policy::IdKey id_key(std::optional<std::string_view> value) {
  if (!value) return policy::IdKey::for_process();
  if (auto k = policy::IdKey::parse(*value)) return *k;
  if (!g_key_warned.exchange(true))
    stderr_line(
        "vantrel telemetry: VANTREL_TELEMETRY_ID_KEY is not 16 or more bytes of hex or base64; exported "
        "trace ids "
        "use a random key for this process");
  return policy::IdKey::for_process();
}

void warn_server_only_once(std::string_view kind) {
  auto& flag = kind == "traces" ? g_traces_refused : g_logs_refused;
  if (!flag.exchange(true))
    stderr_line("vantrel telemetry: " + std::string(kind) +
                " export to a non-loopback endpoint is server-only; disabled");
}

bool refuse_remote_export(std::string_view component, std::string_view endpoint,
                          const diagnostics::DiagnosticsGate& gate, std::string_view kind) {
  if (component == "server" || !gate.is_none() || policy::url_host_is_loopback(endpoint)) return false;
  warn_server_only_once(kind);
  return true;
}

TelemetryConfig TelemetryConfig::for_component(std::string_view component) {
  return for_component_with(component, Vars::environment(), diagnostics::gate(), builtin_project_token(),
                            builtin_host());
}

TelemetryConfig TelemetryConfig::for_component_with(std::string_view component, const Vars& vars,
                                                    const diagnostics::DiagnosticsGate& gate,
                                                    std::string_view builtin_token_raw,
                                                    std::string_view builtin_host_value) {
  TelemetryConfig cfg;
  if (auto raw = vars.raw("VANTREL_POSTHOG_PROJECT_TOKEN")) {
    if (auto w = project_token_warning(*raw)) stderr_line("vantrel telemetry: " + *w);
  }
  bool all_off = false, export_off = false;
  if (auto v = vars.get("OTEL_SDK_DISABLED"); v && ascii_iequals(*v, "true"))
    all_off = export_off = true;
  else if (auto o = vars.get("VANTREL_OTEL"); o && *o == "0")
    export_off = true;

  auto host_var = vars.get("VANTREL_POSTHOG_HOST");
  auto token_var = vars.get("VANTREL_POSTHOG_PROJECT_TOKEN");
  std::optional<PostHog> env_posthog;
  if (host_var && token_var) env_posthog = PostHog{strip_trailing_slashes(*host_var), *token_var};
  std::string builtin_token(vantrel_runtime::trim_white_space(builtin_token_raw));
  std::optional<std::string_view> host_view;
  if (host_var) host_view = *host_var;
  auto builtin = build_time_credential(component, gate, builtin_token, host_view, builtin_host_value);
  std::optional<std::string> base;
  if (auto b = vars.get("OTEL_EXPORTER_OTLP_ENDPOINT")) base = strip_trailing_slashes(*b);

  std::optional<std::string> trace_ep, log_ep;
  bool server = component == "server";
  if (!export_off) {
    if (auto t = vars.get("OTEL_TRACES_EXPORTER"); t && ascii_iequals(*t, "none")) {
    } else if (auto e = vars.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
      trace_ep = *e;
    } else if (base) {
      trace_ep = *base + "/v1/traces";
    } else if (env_posthog) {
      trace_ep = env_posthog->host + "/i/v1/traces";
    } else if (vars.get("VANTREL_DEV_LOG_DIR")) {
      trace_ep = "http://127.0.0.1:4318/v1/traces";
    } else if (builtin) {
      trace_ep = builtin->host + "/i/v1/traces";
    }
    if (auto l = vars.get("OTEL_LOGS_EXPORTER"); l && ascii_iequals(*l, "none")) {
    } else if (auto e = vars.get("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT")) {
      log_ep = *e;
    } else if (base) {
      log_ep = *base + "/v1/logs";
    } else if (env_posthog) {
      log_ep = env_posthog->host + "/i/v1/logs";
    } else if (builtin) {
      log_ep = builtin->host + "/i/v1/logs";
    }
    if (trace_ep && refuse_remote_export(component, *trace_ep, gate, "traces")) trace_ep.reset();
    if (log_ep && refuse_remote_export(component, *log_ep, gate, "logs")) log_ep.reset();
  }

  policy::IdKey key = policy::IdKey::for_process();
  if (auto k = vars.get("VANTREL_TELEMETRY_ID_KEY")) {
    key = id_key(*k);
  } else if (!server) {
    if (auto* m = gate.as_marker())
      key = policy::IdKey::shared_file(m->path.parent_path() / "id-key");
    else if (auto* r = gate.as_relayed())
      key = policy::IdKey::relayed(r->consent);
  }

  bool trace_loopback = trace_ep && policy::url_host_is_loopback(*trace_ep);
  bool gated = !gate.is_none() && !server && trace_ep && !trace_loopback;
  std::string environment = vars.get("VANTREL_ENV").value_or(trace_loopback ? "development" : "production");

  if (!all_off && vars.get("VANTREL_ERROR_REPORTS") != "0") {
    ErrorReportConfig er;
    bool have = false;
    if (auto url = vars.get("VANTREL_ERROR_REPORTS_URL")) {
      er.url = *url;
      if (token_var) {
        er.project_token = *token_var;
        have = true;
      } else if (!builtin_token.empty()) {
        er.project_token = builtin_token;
        er.builtin_credential = true;
        have = true;
      }
    } else if (env_posthog) {
      er.url = env_posthog->host + "/i/v0/e/";
      er.project_token = env_posthog->token;
      have = true;
    } else if (!builtin_token.empty()) {
      std::string host = host_var ? strip_trailing_slashes(*host_var) : std::string(builtin_host_value);
      er.url = host + "/i/v0/e/";
      er.project_token = builtin_token;
      er.builtin_credential = true;
      have = true;
    }
    if (have) {
      er.environment = environment;
      cfg.errors = std::move(er);
    }
  }

  std::optional<std::string_view> err_url, tr, lg, pol;
  if (cfg.errors) err_url = cfg.errors->url;
  if (trace_ep) tr = *trace_ep;
  if (log_ep) lg = *log_ep;
  auto policy_text = vars.get("VANTREL_TELEMETRY_POLICY");
  if (policy_text) pol = *policy_text;
  bool strict = policy::resolve(err_url, tr, lg, pol) == policy::Policy::Strict;
  if (cfg.errors && (strict || !policy::url_host_is_loopback(cfg.errors->url))) cfg.errors->id_key = key;

  auto authorization = [&](const std::string& ep) -> std::optional<std::string> {
    if (env_posthog)
      if (auto a = env_posthog->authorization_for(ep)) return a;
    if (builtin)
      if (auto a = builtin->authorization_for(ep)) return a;
    return std::nullopt;
  };
  auto fill = [&](OtlpExportConfig& out, const std::string& ep, const char* timeout_var,
                  const char* filter_var, const char* default_filter) {
    out.endpoint = ep;
    out.authorization = authorization(ep);
    out.timeout = vars.timeout(timeout_var);
    out.filter = vars.get(filter_var).value_or(default_filter);
    out.environment = environment;
    out.id_key = key;
    out.gate = gate;
    out.strict = strict;
  };

  if (trace_ep) {
    ExportConfig ex;
    std::string sampler = vars.get("OTEL_TRACES_SAMPLER").value_or("parentbased_traceidratio");
    for (char& c : sampler)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    double ratio = trace_loopback ? 1.0 : 0.1;
    if (auto arg = vars.get("OTEL_TRACES_SAMPLER_ARG")) {
      std::string_view a = *arg;
      if (!a.empty() && a.front() == '+') a.remove_prefix(1);
      double v = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
      if (ec == std::errc() && p == a.data() + a.size() && !std::isnan(v)) ratio = v;
    }
    bool parent_based = true;
    if (sampler == "always_on")
      ratio = 1, parent_based = false;
    else if (sampler == "always_off")
      ratio = 0, parent_based = false;
    else if (sampler == "traceidratio")
      parent_based = false;
    else if (sampler == "parentbased_always_on")
      ratio = 1;
    else if (sampler == "parentbased_always_off")
      ratio = 0;
    ex.ratio = std::clamp(ratio, 0.0, 1.0);
    ex.parent_based = parent_based;
    if (trace_loopback && !vars.present("OTEL_BSP_SCHEDULE_DELAY"))
      ex.schedule_delay = std::chrono::milliseconds(500);
    fill(ex, *trace_ep, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "VANTREL_TRACE_FILTER", "info");
    ex.live_ratio = gated && !vars.get("OTEL_TRACES_SAMPLER") && !vars.get("OTEL_TRACES_SAMPLER_ARG");
    cfg.export_ = std::move(ex);
  }
  if (log_ep) {
    LogExportConfig lx;
    fill(lx, *log_ep, "OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", "VANTREL_LOG_EXPORT_FILTER", "warn,vantrel=info");
    cfg.logs = std::move(lx);
  }
  return cfg;
}

}  // namespace vantrel_types::telemetry::config
