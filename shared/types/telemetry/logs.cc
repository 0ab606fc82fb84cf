#include "shared/types/telemetry/logs.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "shared/types/span_state/span_state.h"
#include "shared/types/telemetry/batch.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/otlp_encode.h"
#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry::logs {
namespace {

namespace pb_logs = opentelemetry::proto::logs::v1;

std::string float_text(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return logging::field_value_text(d);
  return std::string(buf, end);
}

using GatedLogProcessor = pipeline::Gated<LogProcessor>;
using BatchLogProcessor = pipeline::Batching<LogProcessor>;
using OtlpHttpLogExporter = pipeline::OtlpHttpExporter<LogRecord, encode_logs>;

// ---- the sink ----

class LogExportSink final : public logging::Sink {
 public:
  LogExportSink(logging::Filter filter, std::shared_ptr<diagnostics::GateCheck> check,
                std::shared_ptr<LogProvider> provider, bool strict)
      : filter_(std::move(filter)),
        check_(std::move(check)),
        provider_(std::move(provider)),
        strict_(strict) {}

  // Events only: the layer never needs to see spans.
  bool enabled(logging::Level level, std::string_view target, bool for_span,
               std::string_view) const override {
    if (for_span || policy::is_pipeline_target(target)) return false;
    if (!filter_.enabled(level, target)) return false;
    return !check_ || check_->recently_open();
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_event(const logging::Event& event) override {
    if (auto rec = record_for(event, strict_)) provider_->emit(std::move(*rec));
  }

 private:
  logging::Filter filter_;
  std::shared_ptr<diagnostics::GateCheck> check_;
  std::shared_ptr<LogProvider> provider_;
  bool strict_;
};

std::mutex g_installed_mu;
std::shared_ptr<LogProvider> g_installed;
bool g_installed_gated = false;

std::shared_ptr<LogProvider> installed_provider() {
  std::lock_guard lock(g_installed_mu);
  return g_installed;
}

}  // namespace

std::uint8_t severity_number(logging::Level level) {
  switch (level) {
    case logging::Level::Trace:
      return 1;
    case logging::Level::Debug:
      return 5;
    case logging::Level::Info:
      return 9;
    case logging::Level::Warn:
      return 13;
    case logging::Level::Error:
      return 17;
  }
  return 0;
}

void Fields::push(std::string_view name, const logging::FieldValue& value) {
  if (std::holds_alternative<logging::Empty>(value)) return;  // declared, never recorded
  if (name == "message") {
    if (auto* d = std::get_if<double>(&value))
      message = float_text(*d);
    else
      message = logging::field_value_text(value);
    return;
  }
  if (name.starts_with("log.")) return;
  struct V {
    AttrValue operator()(bool b) const { return b; }
    AttrValue operator()(std::int64_t i) const { return i; }
    AttrValue operator()(std::uint64_t u) const {
      if (u < (std::uint64_t{1} << 63)) return static_cast<std::int64_t>(u);
      return std::to_string(u);
    }
    AttrValue operator()(double d) const { return d; }
    AttrValue operator()(const std::string& s) const { return s; }
    AttrValue operator()(logging::Empty) const { return std::string(); }
  };
  entries.push_back({std::string(name), std::visit(V{}, value)});
}

Fields Fields::collect(const logging::Event& event) {
  Fields f;
  f.entries.reserve(event.fields.size());
  f.message = std::string(event.message);
  for (const auto& field : event.fields) f.push(field.key, field.value);
  return f;
}

std::optional<LogRecord> record_for(const logging::Event& event, bool strict) {
  if (policy::is_pipeline_target(event.target)) return std::nullopt;

  // Trace context first: a record of a quiet trace is not made at all.
  std::optional<SpanContext> ctx;
  if (event.parent != nullptr) ctx = nearest_span_context(event.parent);
  if (ctx ? trace_state_says(ctx->trace_state, "quiet") : vantrel_span_state::remote_trace_is_quiet())
    return std::nullopt;

  Fields fields = Fields::collect(event);
  LogRecord rec;
  rec.time = event.time;
  rec.observed_time = std::chrono::system_clock::now();
  rec.severity_number = severity_number(event.level);
  rec.severity_text = std::string(logging::level_name(event.level));

  std::optional<std::string_view> file;
  if (event.file != nullptr && *event.file != '\0') file = event.file;
  std::optional<std::uint32_t> line;
  if (event.line != 0) line = event.line;

  if (strict) {
    rec.target = policy::is_vocab(event.target) ? std::string(event.target) : std::string("other");
    rec.body = policy::callsite_body(rec.severity_text, event.target, file, line);
    for (auto& e : fields.entries)
      if (auto v = policy::strict_scalar(e.key, e.value))
        rec.attrs.push_back({std::move(e.key), std::move(*v)});
  } else {
    rec.target = std::string(event.target);
    std::string body = fields.message.value_or(std::string());
    if (policy::value_is_sensitive(body))
      body = std::string(policy::kRedacted);
    else
      body = truncate_for_span(body, kMaxBodyChars);
    rec.body = std::move(body);
    for (auto& e : fields.entries) {
      policy::scrub_value(e.key, e.value);
      rec.attrs.push_back(std::move(e));
    }
  }
  // Targets are the module paths of the call sites. A strict record carries a code attribute only
  // when the strict policy keeps it as it is: one it would drop (a module path that looks like a
  // credential, say) would otherwise make the guard refuse the whole record.
  auto add_code = [&](std::string key, AttrValue v) {
    if (strict) {
      auto kept = policy::strict_scalar(key, v);
      if (!kept || *kept != v) return;
    }
    rec.attrs.push_back({std::move(key), std::move(v)});
  };
  if (strict ? policy::is_vocab(event.target) : !event.target.empty())
    add_code("code.module.name", std::string(event.target));
  if (file) add_code("code.file.path", policy::sanitize_source_path(*file));
  if (line) add_code("code.line.number", static_cast<std::int64_t>(*line));

  if (ctx) {
    rec.has_trace = true;
    rec.trace_id = ctx->trace_id;
    rec.span_id = ctx->span_id;
    rec.flags = ctx->flags;
    if (strict && trace_state_says(ctx->trace_state, "mapped")) rec.flags |= kMappedFlag;
  }
  return rec;
}

void StrictLogGuard::emit(LogRecord r) {
  bool ok = !r.body || policy::is_callsite_body(*r.body);
  for (const auto& a : r.attrs) {
    if (!ok) break;
    auto kept = policy::strict_scalar(a.key, a.value);
    ok = kept && *kept == a.value;
  }
  if (!ok) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!policy::is_safe_span_name(r.target)) r.target = "other";
  if (!r.event_name.empty() && !policy::is_safe_span_name(r.event_name)) r.event_name = "event";
  if (policy::looks_identifying(r.event_name)) r.event_name = std::string(policy::kRedacted);
  if (r.has_trace) {
    if (!(r.flags & kMappedFlag) && r.trace_id != 0) r.trace_id = ids_.trace(r.trace_id);
    if (r.span_id != 0) r.span_id = ids_.span(r.span_id);
    r.flags = static_cast<std::uint8_t>(r.flags & ~kMappedFlag);
  }
  inner_->emit(std::move(r));
}

std::string StrictLogGuard::debug() const {
  return "StrictLogGuard { ids: " + ids_.debug() + ", refused: " + std::to_string(refused()) + " }";
}

std::string encode_logs(const std::vector<Attr>& resource, const std::vector<LogRecord>& records) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  otlp::put_attrs(rl->mutable_resource()->mutable_attributes(), resource);
  // OTLP has no field for a record's target; as is usual, it names the record's scope.
  std::map<std::string, pb_logs::ScopeLogs*> scopes;
  for (const auto& r : records) {
    std::string scope_name = r.target.empty() ? std::string("vantrel") : logging::sanitize_utf8(r.target);
    auto& scope = scopes[scope_name];
    if (scope == nullptr) {
      scope = rl->add_scope_logs();
      scope->mutable_scope()->set_name(scope_name);
    }
    auto* p = scope->add_log_records();
    p->set_time_unix_nano(otlp::unix_nanos(r.time));
    p->set_observed_time_unix_nano(otlp::unix_nanos(r.observed_time));
    p->set_severity_number(static_cast<pb_logs::SeverityNumber>(r.severity_number));
    p->set_severity_text(r.severity_text);
    if (r.body) p->mutable_body()->set_string_value(logging::sanitize_utf8(*r.body));
    otlp::put_attrs(p->mutable_attributes(), r.attrs);
    if (!r.event_name.empty()) p->set_event_name(logging::sanitize_utf8(r.event_name));
    if (r.has_trace) {
      if (r.trace_id != 0) otlp::put_id(p->mutable_trace_id(), r.trace_id, 16);
      if (r.span_id != 0) otlp::put_id(p->mutable_span_id(), r.span_id, 8);
      p->set_flags(r.flags & 0xFFu);
    }
  }
  return req.SerializeAsString();
}

std::unique_ptr<LogExporter> otlp_http_log_exporter(std::string endpoint,
                                                    std::map<std::string, std::string> headers,
                                                    std::shared_ptr<HttpClient> client,
                                                    std::vector<Attr> resource) {
  return std::make_unique<OtlpHttpLogExporter>(std::move(endpoint), std::move(headers), std::move(client),
                                               std::move(resource));
}

vantrel_runtime::Result<std::shared_ptr<LogProvider>> otlp_provider_over(
    std::string_view component, const config::LogExportConfig& cfg, std::shared_ptr<HttpClient> client,
    bool desktop, std::shared_ptr<diagnostics::GateCheck> check, std::unique_ptr<LogExporter> exporter) {
  if (!exporter) {
    if (!client) return vantrel_runtime::fail("no HTTP client for the log exporter");
    if (cfg.endpoint.empty()) return vantrel_runtime::fail("no log export endpoint");
    exporter = otlp_http_log_exporter(cfg.endpoint, config::auth_headers(cfg.authorization),
                                      std::move(client), otel::resource(component, cfg.environment));
  }
  // The desktop application batches its own records more lazily unless told otherwise.
  auto settings = BatchSettings::from_env("OTEL_BLRP_", std::chrono::milliseconds(desktop ? 5000 : 1000));
  std::unique_ptr<LogProcessor> chain =
      std::make_unique<BatchLogProcessor>(settings, std::move(exporter), check, "vantrel-blrp");
  if (check) {
    chain = std::make_unique<StrictLogGuard>(std::move(chain), cfg.id_key);
    chain = std::make_unique<GatedLogProcessor>(std::move(chain), check);
  } else if (cfg.strict) {
    chain = std::make_unique<StrictLogGuard>(std::move(chain), cfg.id_key);
  }
  return std::make_shared<LogProvider>(std::move(chain));
}

std::optional<LogPipeline> log_pipeline(std::string_view component, const config::LogExportConfig& cfg,
                                        const LogExporterFactory& factory) {
  if (config::refuse_remote_export(component, cfg.endpoint, cfg.gate, "logs")) return std::nullopt;
  auto check = diagnostics::GateCheck::for_export(component, cfg.endpoint, cfg.gate);

  std::shared_ptr<LogProvider> provider;
  try {
    std::unique_ptr<LogExporter> exporter = factory ? factory() : nullptr;
    std::shared_ptr<HttpClient> client;
    if (!exporter) {
      auto built = exporter_http_client(cfg.timeout);
      if (!built) {
        logging::write_all_fd(2, "vantrel telemetry: log export disabled, exporter failed to build: " +
                                     built.error().message + "\n");
        return std::nullopt;
      }
      client = *built;
    }
    auto p = otlp_provider_over(component, cfg, std::move(client), false, check, std::move(exporter));
    if (!p) {
      logging::write_all_fd(
          2, "vantrel telemetry: log export disabled, exporter failed to build: " + p.error().message + "\n");
      return std::nullopt;
    }
    provider = std::move(*p);
  } catch (...) {
    logging::write_all_fd(2, "vantrel telemetry: log export disabled, exporter build panicked\n");
    return std::nullopt;
  }

  LogPipeline pipeline;
  pipeline.layer = std::make_unique<LogExportSink>(
      logging::Filter::parse_or(
          cfg.filter.empty() ? std::nullopt : std::optional<std::string_view>(cfg.filter), kDefaultFilter),
      check, provider, cfg.strict);
  pipeline.provider = std::move(provider);
  pipeline.gated = check != nullptr;
  return pipeline;
}

bool install(const LogPipeline& pipeline) {
  {
    std::unique_lock lock(g_installed_mu);
    if (g_installed) {
      lock.unlock();
      pipeline.provider->shutdown(std::chrono::seconds(1));
      return false;
    }
    g_installed = pipeline.provider;
    g_installed_gated = pipeline.gated;
  }
  // Shutdown drains what is queued, then stops the export thread, within the budget.
  register_stop_job(StopSlot::LogProvider, [](std::chrono::milliseconds budget) {
    if (auto p = installed_provider()) p->shutdown(budget);
  });
  return true;
}

std::unique_ptr<logging::Sink> layer(std::string_view component, const config::LogExportConfig& cfg,
                                     std::unique_ptr<LogExporter> exporter) {
  LogExporterFactory factory;
  if (exporter) factory = [&exporter] { return std::move(exporter); };
  auto pipeline = log_pipeline(component, cfg, factory);
  if (!pipeline || !install(*pipeline)) return nullptr;
  return std::move(pipeline->layer);
}

bool installed_gated() {
  std::lock_guard lock(g_installed_mu);
  return g_installed != nullptr && g_installed_gated;
}

bool installed() {
  return installed_provider() != nullptr;
}

bool force_flush(std::chrono::milliseconds timeout) {
  auto p = installed_provider();
  return !p || p->force_flush(timeout);
}

void uninstall_for_test() {
  std::shared_ptr<LogProvider> p;
  {
    std::lock_guard lock(g_installed_mu);
    p = std::move(g_installed);
  }
  if (p) p->shutdown(std::chrono::seconds(1));
}

}  // namespace vantrel_types::telemetry::logs
