#include "shared/types/telemetry/otel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "shared/types/telemetry/batch.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/filter.h"
#include "shared/types/telemetry/json_line.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel_state.h"
#include "shared/types/telemetry/otlp_encode.h"
#include "shared/types/telemetry/policy.h"
#include "shared/types/telemetry/remote_ratio.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/span_timing.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/ticks.h"

namespace vantrel_types::telemetry::otel {

using logging::detail::OtelSpanState;
using logging::detail::SpanData;

namespace {

namespace pb_trace = opentelemetry::proto::trace::v1;

constexpr std::uint64_t kSamplingSalt = 0x3111C42929E4BBB7ULL;

std::mutex g_version_mu;
std::optional<std::string> g_service_version;

const std::string& instance_id() {
  static const std::string id = format_trace_id16(VantrelIds::random_u64());
  return id;
}

thread_local std::optional<u128> t_next_trace;
thread_local std::optional<std::uint64_t> t_next_span;

std::mutex g_carriers_mu;
std::optional<std::unordered_set<std::string>> g_carriers;

struct SamplerConfig {
  double fixed = 1.0;
  bool remote = false;
  bool parent_based = true;
};

struct Installed {
  std::shared_ptr<diagnostics::GateCheck> gate_check;
  std::shared_ptr<SpanProcessor> processor;
  SamplerConfig sampler;
  std::optional<policy::IdKey> host_key;  // present exactly with the gate check
  const logging::Sink* sink = nullptr;
};

std::atomic<Installed*> g_installed{nullptr};
// Records a test uninstalled: spans still open may reach their processor, so they live on, reachable
// from here so that a leak check does not take them for a leak.
std::mutex g_uninstalled_mutex;
std::vector<Installed*>* g_uninstalled = nullptr;
Installed* installed_ptr() {
  return g_installed.load(std::memory_order_acquire);
}

double ratio_now(const SamplerConfig& s) {
  if (s.remote)
    if (auto r = remote_ratio::current()) return *r;
  return s.fixed;
}

struct Decision {
  bool sample;
  std::string trace_state;
};

Decision live_ratio(const SamplerConfig& s, const std::optional<SpanContext>& parent, u128 trace) {
  std::string state = parent ? parent->trace_state : std::string();
  return {ratio_samples(low64(trace), ratio_now(s)), state};
}

Decision decide(const SamplerConfig& s, const std::optional<SpanContext>& parent, u128 trace,
                const std::vector<Attr>& attrs) {
  bool has_parent = parent && parent->valid();
  // QuietDecided
  if (has_parent && trace_state_says(parent->trace_state, "quiet")) return {false, parent->trace_state};
  Decision d;
  if (!s.parent_based || !has_parent) {
    d = live_ratio(s, has_parent ? parent : std::nullopt, trace);
  } else if (parent->remote && !parent->sampled()) {
    // PhoneDecided: a mapped parent already made its decision (not sampled).
    if (trace_state_says(parent->trace_state, "mapped"))
      d = {false, parent->trace_state};
    else
      d = live_ratio(s, parent, trace);
  } else {
    d = {parent->sampled(), parent->trace_state};
  }
  // TickMarked
  if (!has_parent && d.sample && ticks::marks_tick(attrs)) d.trace_state = "vantrel=tick";
  return d;
}

AttrValue to_attr(const logging::FieldValue& v) {
  struct V {
    AttrValue operator()(bool b) const { return b; }
    AttrValue operator()(std::int64_t i) const { return i; }
    AttrValue operator()(std::uint64_t u) const {
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return std::to_string(u);
    }
    AttrValue operator()(double d) const { return d; }
    AttrValue operator()(const std::string& s) const { return s; }
    AttrValue operator()(logging::Empty) const { return std::string(); }
  };
  return std::visit(V{}, v);
}

std::vector<Attr> attrs_of(const std::vector<logging::OwnedField>& fields) {
  std::vector<Attr> out;
  for (const auto& f : fields) {
    if (std::holds_alternative<logging::Empty>(f.value)) continue;
    if (f.key.starts_with("otel.")) continue;
    out.push_back({f.key, to_attr(f.value)});
  }
  return out;
}

const std::string* text_field(const SpanData& s, std::string_view key) {
  auto* v = s.field(key);
  return v ? std::get_if<std::string>(v) : nullptr;
}

// Starts the span's export record: parent, ids, sampling. Caller holds span.mu.
void start_span(SpanData& span) {
  OtelSpanState& st = *span.otel;
  if (st.started) return;
  st.started = true;
  Installed* inst = installed_ptr();
  std::optional<SpanContext> parent;
  if (st.remote_parent) {
    parent = st.remote_parent;
  } else if (inst != nullptr && span.owner != nullptr) {
    std::size_t index = span.owner->index_of(inst->sink);
    if (const SpanData* anc = logging::nearest_enabled(span.parent.get(), index))
      parent = span_context_of(anc);
  }
  if (parent && !parent->valid()) parent.reset();
  u128 trace = 0;
  if (parent) {
    trace = parent->trace_id;
  } else if (t_next_trace) {
    trace = *t_next_trace;
  } else {
    trace = VantrelIds::random_u64();
  }
  t_next_trace.reset();
  std::uint64_t span_id = t_next_span ? *t_next_span : VantrelIds::random_u64();
  t_next_span.reset();
  auto attrs = attrs_of(span.fields);
  Decision d = inst ? decide(inst->sampler, parent, trace, attrs) : Decision{false, {}};
  st.parent_ctx = parent.value_or(SpanContext{});
  st.ctx = SpanContext{trace, span_id, static_cast<std::uint8_t>(d.sample ? 1 : 0), false, d.trace_state};
  st.recording = d.sample;
  if (st.recording) {
    st.record.start = span.start_wall;
    if (inst) inst->processor->on_start(st.parent_ctx, st.ctx, attrs);
  }
}

class OtelSink final : public logging::Sink {
 public:
  OtelSink(logging::Filter filter, std::shared_ptr<diagnostics::GateCheck> check)
      : filter_(std::move(filter)), check_(std::move(check)) {}

  bool enabled(logging::Level level, std::string_view target, bool, std::string_view) const override {
    if (policy::is_pipeline_target(target)) return false;
    if (!filter_.enabled(level, target)) return false;
    return !check_ || check_->recently_open();
  }
  std::uint8_t most_verbose() const override { return filter_.most_verbose(); }

  void on_new_span(SpanData& span) override {
    auto st = std::make_shared<OtelSpanState>();
    if (auto remote = vantrel_span_state::remote_trace()) {
      std::size_t index = span.owner->index_of(this);
      if (logging::nearest_enabled(span.parent.get(), index) == nullptr) {
        bool quiet = vantrel_span_state::remote_trace_is_quiet();
        st->remote_parent =
            SpanContext{*remote, derived_span_id(*remote, 0), 0, true, quiet ? "vantrel=quiet" : ""};
      }
    }
    std::lock_guard lock(span.mu);
    span.otel = std::move(st);
  }

  void on_event(const logging::Event& event) override {
    if (event.parent == nullptr) return;
    const SpanData* owner = logging::nearest_enabled(event.parent, event.parent->owner->index_of(this));
    if (owner == nullptr) return;
    auto& s = const_cast<SpanData&>(*owner);
    std::lock_guard lock(s.mu);
    if (!s.otel) return;
    start_span(s);
    if (!s.otel->recording) return;
    SpanEventRecord ev{std::string(event.message), event.time, {}};
    for (const auto& f : event.fields)
      if (!std::holds_alternative<logging::Empty>(f.value))
        ev.attrs.push_back({std::string(f.key), to_attr(f.value)});
    ev.attrs.push_back({"level", std::string(logging::level_name(event.level))});
    ev.attrs.push_back({"target", std::string(event.target)});
    if (s.otel->record.events.size() < 128) s.otel->record.events.push_back(std::move(ev));
  }

  void on_close(SpanData& span) override {
    Installed* inst = installed_ptr();
    SpanRecord rec;
    {
      std::lock_guard lock(span.mu);
      if (!span.otel) return;
      start_span(span);
      OtelSpanState& st = *span.otel;
      if (!st.recording || inst == nullptr) return;
      rec = std::move(st.record);
      rec.ctx = st.ctx;
      rec.parent_span_id = st.parent_ctx.valid() ? st.parent_ctx.span_id : 0;
      rec.parent_remote = st.parent_ctx.remote;
      const std::string* name = text_field(span, "otel.name");
      rec.name = name && !name->empty() ? *name : span.name;
      if (const std::string* kind = text_field(span, "otel.kind")) {
        if (*kind == "server")
          rec.kind = SpanKind::Server;
        else if (*kind == "client")
          rec.kind = SpanKind::Client;
        else if (*kind == "producer")
          rec.kind = SpanKind::Producer;
        else if (*kind == "consumer")
          rec.kind = SpanKind::Consumer;
      }
      if (const std::string* code = text_field(span, "otel.status_code")) {
        if (code->size() == 5 && (*code == "ERROR" || *code == "error" || *code == "Error"))
          rec.status = StatusCode::Error;
        else if (*code == "OK" || *code == "ok")
          rec.status = StatusCode::Ok;
      }
      rec.attrs = attrs_of(span.fields);
      rec.attrs.push_back({"code.module.name", span.target});
      rec.end = std::chrono::system_clock::now();
    }
    inst->processor->on_end(std::move(rec));
  }

 private:
  logging::Filter filter_;
  std::shared_ptr<diagnostics::GateCheck> check_;
};

// Carries a remote trace into carrier spans and restores it whenever they are entered.
class CarrySink final : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view, bool for_span, std::string_view name) const override {
    if (!for_span || !vantrel_span_state::remote_trace()) return false;
    std::lock_guard lock(g_carriers_mu);
    return g_carriers && g_carriers->contains(std::string(name));
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_new_span(SpanData& span) override {
    std::lock_guard lock(span.mu);
    span.carried = logging::detail::CarriedRecord{vantrel_span_state::remote_trace().value_or(0),
                                                  vantrel_span_state::remote_trace_is_quiet()};
  }
  void on_enter(SpanData& span) override {
    std::optional<logging::detail::CarriedRecord> c;
    {
      std::lock_guard lock(span.mu);
      c = span.carried;
    }
    if (c)
      t_carried.emplace_back(vantrel_span_state::enter_remote_trace_as(c->trace, c->quiet));
    else
      t_carried.emplace_back(std::nullopt);
  }
  void on_exit(SpanData&) override {
    if (!t_carried.empty()) t_carried.pop_back();
  }

 private:
  static thread_local std::vector<std::optional<vantrel_span_state::RemoteTraceScope>> t_carried;
};
thread_local std::vector<std::optional<vantrel_span_state::RemoteTraceScope>> CarrySink::t_carried;

// ---- processors ----

void keep_last_of_each_key(std::vector<Attr>& attrs) {
  std::vector<Attr> kept;
  std::unordered_set<std::string> seen;
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it)
    if (seen.insert(it->key).second) kept.push_back(std::move(*it));
  std::reverse(kept.begin(), kept.end());
  attrs = std::move(kept);
}

void scrub(std::vector<Attr>& attrs) {
  for (auto& a : attrs) policy::scrub_value(a.key, a.value);
}

void strict_filter(std::vector<Attr>& attrs) {
  keep_last_of_each_key(attrs);
  std::vector<Attr> out;
  for (auto& a : attrs)
    if (auto v = policy::strict_scalar(a.key, a.value)) out.push_back({std::move(a.key), std::move(*v)});
  attrs = std::move(out);
}

class RedactProcessor final : public pipeline::Forwarding<SpanProcessor> {
 public:
  explicit RedactProcessor(std::unique_ptr<SpanProcessor> inner) : Forwarding(std::move(inner)) {}
  void on_end(SpanRecord s) override {
    keep_last_of_each_key(s.attrs);
    scrub(s.attrs);
    for (auto& e : s.events) scrub(e.attrs);
    for (auto& l : s.links) scrub(l.attrs);
    if (s.status == StatusCode::Error && !s.status_description.empty())
      s.status_description = policy::value_is_sensitive(s.status_description)
                                 ? std::string(policy::kRedacted)
                                 : truncate_for_span(s.status_description, 256);
    inner_->on_end(std::move(s));
  }
};

class StrictProcessor final : public pipeline::Forwarding<SpanProcessor> {
 public:
  StrictProcessor(std::unique_ptr<SpanProcessor> inner, policy::IdKey key)
      : Forwarding(std::move(inner)), key_(key) {}
  void on_end(SpanRecord s) override {
    strict_filter(s.attrs);
    if (!policy::is_safe_span_name(s.name)) {
      s.name = "span";
    } else if (policy::looks_identifying(s.name)) {
      s.name = std::string(policy::kRedacted);
    }
    if (s.status == StatusCode::Error) s.status_description.clear();
    for (auto& e : s.events) {
      if (e.name != "exception") e.name = "event";
      strict_filter(e.attrs);
    }
    for (auto& l : s.links) {
      l.attrs.clear();
      l.ctx = key_.span_context(l.ctx);
    }
    bool mapped_remote = s.parent_remote && trace_state_says(s.ctx.trace_state, "mapped");
    if (!mapped_remote && s.parent_span_id != 0) s.parent_span_id = key_.span(s.parent_span_id);
    s.ctx = key_.span_context(s.ctx);
    inner_->on_end(std::move(s));
  }

 private:
  policy::IdKey key_;
};

using GatedProcessor = pipeline::Gated<SpanProcessor>;
using BatchSpanProcessor = pipeline::Batching<SpanProcessor>;
using OtlpHttpSpanExporter = pipeline::OtlpHttpExporter<SpanRecord, encode_spans>;

std::optional<std::string> env_trimmed(const char* name) {
  return config::Vars::environment().get(name);
}

}  // namespace

std::string encode_spans(const std::vector<Attr>& resource, const std::vector<SpanRecord>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  otlp::put_attrs(rs->mutable_resource()->mutable_attributes(), resource);
  std::map<std::string, pb_trace::ScopeSpans*> scopes;
  for (const auto& s : spans) {
    auto& scope = scopes[s.scope];
    if (scope == nullptr) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(s.scope);
    }
    auto* p = scope->add_spans();
    otlp::put_id(p->mutable_trace_id(), s.ctx.trace_id, 16);
    otlp::put_id(p->mutable_span_id(), s.ctx.span_id, 8);
    p->set_trace_state(logging::sanitize_utf8(s.ctx.trace_state));
    if (s.parent_span_id != 0) otlp::put_id(p->mutable_parent_span_id(), s.parent_span_id, 8);
    p->set_flags(s.ctx.flags | 0x100u | (s.parent_remote ? 0x200u : 0u));
    p->set_name(logging::sanitize_utf8(s.name));
    p->set_kind(static_cast<pb_trace::Span::SpanKind>(static_cast<int>(s.kind)));
    p->set_start_time_unix_nano(otlp::unix_nanos(s.start));
    p->set_end_time_unix_nano(otlp::unix_nanos(s.end));
    otlp::put_attrs(p->mutable_attributes(), s.attrs);
    for (const auto& e : s.events) {
      auto* pe = p->add_events();
      pe->set_time_unix_nano(otlp::unix_nanos(e.time));
      pe->set_name(logging::sanitize_utf8(e.name));
      otlp::put_attrs(pe->mutable_attributes(), e.attrs);
    }
    for (const auto& l : s.links) {
      auto* pl = p->add_links();
      otlp::put_id(pl->mutable_trace_id(), l.ctx.trace_id, 16);
      otlp::put_id(pl->mutable_span_id(), l.ctx.span_id, 8);
    }
    if (s.status != StatusCode::Unset) {
      p->mutable_status()->set_code(static_cast<pb_trace::Status::StatusCode>(static_cast<int>(s.status)));
      p->mutable_status()->set_message(logging::sanitize_utf8(s.status_description));
    }
  }
  return req.SerializeAsString();
}

std::unique_ptr<SpanExporter> otlp_http_span_exporter(std::string endpoint,
                                                      std::map<std::string, std::string> headers,
                                                      std::shared_ptr<HttpClient> client,
                                                      std::vector<Attr> resource) {
  return std::make_unique<OtlpHttpSpanExporter>(std::move(endpoint), std::move(headers), std::move(client),
                                                std::move(resource));
}

bool ratio_samples(std::uint64_t trace_low, double ratio) {
  if (ratio >= 1) return true;
  if (!(ratio > 0)) return false;
  std::uint64_t h = splitmix64(trace_low ^ kSamplingSalt);
  return static_cast<double>(h >> 11) * 0x1p-53 < ratio;
}

std::string service_name(std::string_view component) {
  const char* raw = std::getenv("OTEL_SERVICE_NAME");
  if (raw != nullptr && !vantrel_runtime::trim_white_space(raw).empty()) return raw;
  return "vantrel-" + std::string(component);
}

std::string build_version(std::string_view version, std::optional<std::string_view> commit) {
  if (!commit) return std::string(version);
  std::string_view c = vantrel_runtime::trim_white_space(*commit);
  std::string_view tested = c.ends_with("-dirty") ? c.substr(0, c.size() - 6) : c;
  bool hex = tested.size() >= 7 && tested.size() <= 64;
  for (char ch : tested)
    hex &= (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  if (!hex) return std::string(version);
  return std::string(version) + "+" + std::string(c);
}

void set_build_version(std::string_view version, std::optional<std::string_view> commit) {
  std::lock_guard lock(g_version_mu);
  if (!g_service_version) g_service_version = build_version(version, commit);
}

std::optional<std::string> service_version() {
  std::lock_guard lock(g_version_mu);
  return g_service_version;
}

std::vector<Attr> resource(std::string_view component, std::string_view environment) {
  std::vector<Attr> r;
  auto set = [&r](std::string key, AttrValue v) {
    for (auto& a : r)
      if (a.key == key) {
        a.value = std::move(v);
        return;
      }
    r.push_back({std::move(key), std::move(v)});
  };
  set("telemetry.sdk.name", std::string("vantrel"));
  set("telemetry.sdk.language", std::string("cpp"));
  set("service.namespace", std::string("vantrel"));
  set("vantrel.component", std::string(component));
  set("deployment.environment.name", std::string(environment));
  set("service.instance.id", instance_id());
  set("process.pid", static_cast<std::int64_t>(::getpid()));
  set("os.type", std::string("linux"));
#if defined(__aarch64__)
  set("host.arch", std::string("aarch64"));
#else
  set("host.arch", std::string("amd64"));
#endif
  if (auto v = service_version()) set("service.version", *v);
  set("service.name", service_name(component));
  if (auto extra = env_trimmed("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      auto k = trim_ascii_space(entry.substr(0, eq));
      auto v = trim_ascii_space(entry.substr(eq + 1));
      if (!k.empty()) set(std::string(k), std::string(v));
    }
  }
  return r;
}

std::unique_ptr<logging::Sink> layer_with(std::string_view component, const config::ExportConfig& cfg,
                                          std::unique_ptr<SpanExporter> exporter) {
  if (config::refuse_remote_export(component, cfg.endpoint, cfg.gate, "traces")) return nullptr;
  auto check = diagnostics::GateCheck::for_export(component, cfg.endpoint, cfg.gate);
  if (!exporter) {
    auto client = exporter_http_client(cfg.timeout);
    if (!client) {
      logging::write_all_fd(2, "vantrel telemetry: OTLP export disabled, exporter failed to build: " +
                                   client.error().message + "\n");
      return nullptr;
    }
    exporter = otlp_http_span_exporter(cfg.endpoint, config::auth_headers(cfg.authorization), *client,
                                       resource(component, cfg.environment));
  }
  auto settings = BatchSettings::from_env("OTEL_BSP_", std::chrono::milliseconds(5000));
  if (cfg.schedule_delay) settings.schedule_delay = *cfg.schedule_delay;
  std::unique_ptr<SpanProcessor> chain =
      std::make_unique<BatchSpanProcessor>(settings, std::move(exporter), check, "vantrel-bsp");
  if (check)
    chain = std::make_unique<GatedProcessor>(std::make_unique<StrictProcessor>(std::move(chain), cfg.id_key),
                                             check);
  else if (cfg.strict)
    chain = std::make_unique<StrictProcessor>(std::move(chain), cfg.id_key);
  else
    chain = std::make_unique<RedactProcessor>(std::move(chain));
  auto tick = std::make_shared<ticks::TickBuffer>(std::move(chain), ticks::Limits{});

  auto sink = std::make_unique<OtelSink>(logging::Filter::parse_or(cfg.filter, "info"), check);
  auto* inst = new Installed{check, tick, SamplerConfig{cfg.ratio, cfg.live_ratio, cfg.parent_based},
                             check ? std::optional<policy::IdKey>(cfg.id_key) : std::nullopt, sink.get()};
  Installed* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, inst, std::memory_order_acq_rel)) {
    tick->shutdown(std::chrono::seconds(1));
    delete inst;
    return nullptr;
  }
  set_start_span_fn(start_span);
  if (inst->host_key) {
    vantrel_span_state::set_exported_parent_hook(exported_parent);
    vantrel_span_state::set_root_span_hook(root_span_hook);
    ticks::set_notes_host_roots(true);
  }
  std::weak_ptr<SpanProcessor> weak = tick;
  register_stop_job(StopSlot::TraceProvider, [weak](std::chrono::milliseconds budget) {
    if (auto p = weak.lock()) {
      p->force_flush(budget);
      p->shutdown(budget);
    }
  });
  return sink;
}

bool installed() {
  return installed_ptr() != nullptr;
}

bool installed_gated() {
  Installed* inst = installed_ptr();
  return inst != nullptr && inst->gate_check != nullptr;
}

void uninstall_for_test() {
  Installed* inst = g_installed.exchange(nullptr, std::memory_order_acq_rel);
  if (inst == nullptr) return;
  inst->processor->shutdown(std::chrono::seconds(1));
  // Spans still open may reach the processor: keep the record alive.
  std::lock_guard lock(g_uninstalled_mutex);
  if (g_uninstalled == nullptr) g_uninstalled = new std::vector<Installed*>;
  g_uninstalled->push_back(inst);
}

bool force_flush(std::chrono::milliseconds timeout) {
  Installed* inst = installed_ptr();
  return inst == nullptr || inst->processor->force_flush(timeout);
}

void mark_error(const logging::SpanHandle& span, std::string_view message) {
  if (!span.is_enabled()) return;
  auto& data = *span.data();
  std::lock_guard lock(data.mu);
  if (!data.otel) return;
  data.otel->record.status = StatusCode::Error;
  data.otel->record.status_description = truncate_for_span(message, 256);
}

void mark_error(const logging::Span& span, std::string_view message) {
  mark_error(span.handle(), message);
}

std::optional<vantrel_span_state::ExportedParent> exported_parent(bool has_span, std::uint64_t, bool given,
                                                                  std::uint64_t given_id) {
  Installed* inst = installed_ptr();
  if (inst == nullptr || !inst->host_key || !inst->gate_check || !inst->gate_check->recently_open())
    return std::nullopt;
  const policy::IdKey& key = *inst->host_key;
  if (has_span) {
    auto current = logging::current_span();
    if (auto ctx = nearest_span_context(current.get())) {
      if (!given || given_id == low64(ctx->trace_id)) {
        bool sampled = ctx->sampled() && !ticks::undecided(*ctx);
        return vantrel_span_state::ExportedParent{low64(ctx->trace_id), low64(key.exported_trace_id(*ctx)),
                                                  key.span(ctx->span_id), sampled};
      }
    }
  }
  std::optional<std::uint64_t> t;
  if (given)
    t = given_id;
  else if (auto legacy = logging::current_legacy_trace())
    t = parse_trace_id16(legacy->first);
  if (!t || *t == 0) return std::nullopt;
  std::uint64_t exported = low64(key.trace(*t));
  return vantrel_span_state::ExportedParent{*t, exported, key.span(derived_span_id(*t, 0)),
                                            ratio_samples(*t, ratio_now(inst->sampler))};
}

std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> ui_span_interval(
    std::optional<double> start_ms, std::chrono::system_clock::time_point now, double duration_ms) {
  using namespace std::chrono;
  double d = duration_ms;
  if (!std::isfinite(d) || d < 0 || d > 1e15) d = 0;
  auto dur = duration_cast<system_clock::duration>(duration<double, std::milli>(d));
  if (start_ms && std::isfinite(*start_ms) && *start_ms >= 1704067200000.0) {
    auto start = system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double, std::milli>(*start_ms)));
    if (start <= now) return {start, std::max(start + dur, now)};
  }
  return {now - dur, now};
}

void root_span_hook(std::string_view name,
                    const std::vector<vantrel_span_state::RootSpanAttribute>& attributes,
                    std::optional<double> start_ms, std::string_view trace_id16, bool ok,
                    double duration_ms) {
  Installed* inst = installed_ptr();
  if (inst == nullptr) return;
  if (inst->gate_check && !inst->gate_check->recently_open()) return;
  auto t = parse_trace_id16(trace_id16);
  if (!t || !ticks::host_root_is_worth_exporting(*t, ok, duration_ms)) return;
  SpanRecord rec;
  rec.name = policy::is_vocab(name) ? std::string(name) : std::string("other");
  auto [start, end] = ui_span_interval(start_ms, std::chrono::system_clock::now(), duration_ms);
  rec.start = start;
  rec.end = end;
  rec.scope = "vantrel.host";
  for (const auto& a : attributes) {
    std::visit([&](const auto& v) { rec.attrs.push_back({a.key, AttrValue(v)}); }, a.value);
  }
  Decision d = decide(inst->sampler, std::nullopt, *t, rec.attrs);
  rec.ctx = SpanContext{*t, derived_span_id(*t, 0), static_cast<std::uint8_t>(d.sample ? 1 : 0), false,
                        d.trace_state};
  if (!d.sample) return;
  if (!ok) {
    rec.status = StatusCode::Error;
    rec.status_description = "failed";
  }
  inst->processor->on_start(SpanContext{}, rec.ctx, rec.attrs);
  inst->processor->on_end(std::move(rec));
}

std::optional<std::string> diagnostics_relay() {
  Installed* inst = installed_ptr();
  if (inst == nullptr || !inst->gate_check || !inst->host_key || !inst->gate_check->recently_open())
    return std::nullopt;
  auto state = inst->host_key->loaded_state();
  if (!state) return std::nullopt;
  return policy::key_hex(state->key);
}

bool current_span_is_undecided_tick() {
  auto ctx = current_span_context();
  return ctx && ticks::undecided(*ctx);
}

void carry_remote_trace_through(std::vector<std::string> span_names) {
  std::lock_guard lock(g_carriers_mu);
  if (!g_carriers) g_carriers.emplace(span_names.begin(), span_names.end());
}

std::unique_ptr<logging::Sink> make_carry_sink() {
  return std::make_unique<CarrySink>();
}

}  // namespace vantrel_types::telemetry::otel

namespace vantrel_types::telemetry {

namespace {

// Whether any comma-separated entry of a peer's trace state is exactly `wanted` once trimmed.
bool tracestate_has_entry(std::string_view ts, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= ts.size()) {
    auto comma = ts.find(',', start);
    auto entry = vantrel_runtime::trim_white_space(
        ts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry == wanted) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool tracestate_says_quiet(std::string_view ts) {
  return tracestate_has_entry(ts, "vantrel=quiet");
}

bool tracestate_says_exported(std::string_view ts) {
  return tracestate_has_entry(ts, "vantrel=mapped");
}

void set_remote_parent(const logging::SpanHandle& span, const TraceParent& parent, bool mapped, bool quiet) {
  if (!span.is_enabled()) return;
  auto& data = *span.data();
  bool late = false;
  {
    std::lock_guard lock(data.mu);
    if (!data.otel) return;
    if (data.otel->started) {
      late = true;
    } else {
      data.otel->remote_parent =
          SpanContext{parent.trace_id, parent.span_id, static_cast<std::uint8_t>(parent.sampled ? 1 : 0),
                      true, quiet ? "vantrel=quiet" : (mapped ? "vantrel=mapped" : "")};
    }
  }
  if (late) VLOG_DEBUG("vantrel::telemetry", "accept_remote after the span started: span already started");
}

std::optional<std::string> accept_remote_with(const logging::SpanHandle& span,
                                              std::optional<std::string_view> traceparent,
                                              std::optional<std::string_view> tracestate,
                                              std::optional<std::string_view> trace_id16) {
  std::optional<TraceParent> parsed;
  if (traceparent) parsed = TraceParent::parse(*traceparent);
  bool mapped =
      parsed && tracestate && high64(parsed->trace_id) == 0 && tracestate_says_exported(*tracestate);
  bool quiet = parsed && !parsed->sampled && tracestate && tracestate_says_quiet(*tracestate);
  TraceParent parent;
  if (parsed) {
    parent = *parsed;
  } else if (auto id = trace_id16 ? parse_trace_id16(*trace_id16) : std::nullopt) {
    parent = TraceParent{*id, derived_span_id(*id, 0), false};
    mapped = quiet = false;
  } else {
    return std::nullopt;
  }
  std::string text = format_trace_id16(low64(parent.trace_id));
  set_remote_parent(span, parent, mapped, quiet);
  if (span.is_enabled() && span.data()->declares("trace_id")) span.record({"trace_id", text});
  return text;
}

std::optional<std::string> accept_remote(const logging::SpanHandle& span,
                                         std::optional<std::string_view> traceparent,
                                         std::optional<std::string_view> trace_id16) {
  return accept_remote_with(span, traceparent, std::nullopt, trace_id16);
}

void add_link(const logging::SpanHandle& span, const std::optional<SpanContext>& to) {
  if (!span.is_enabled() || !to || !to->valid()) return;
  auto& data = *span.data();
  std::lock_guard lock(data.mu);
  if (!data.otel) return;
  ensure_started_locked(data);
  if (data.otel->recording) data.otel->record.links.push_back(SpanLink{*to, {}});
}

std::optional<SpanContext> remote_context(std::string_view traceparent) {
  auto parsed = TraceParent::parse(traceparent);
  if (!parsed) return std::nullopt;
  SpanContext out;
  out.trace_id = parsed->trace_id;
  out.span_id = parsed->span_id;
  out.flags = parsed->sampled ? 1 : 0;
  out.remote = true;
  return out;
}

std::optional<OutboundTrace> outbound_trace(std::optional<std::string_view> trace_id16) {
  std::optional<std::uint64_t> given;
  if (trace_id16) {
    given = parse_trace_id16(*trace_id16);
    if (!given) return std::nullopt;
  }
  auto current = logging::current_span();
  if (auto ep = vantrel_span_state::exported_parent(current != nullptr, current ? current->id : 0,
                                                    given.has_value(), given.value_or(0))) {
    if (!given || *given == ep->local_trace_id)
      return OutboundTrace{OutboundTrace::Kind::Mapped, ep->exported_trace_id, ep->exported_span_id,
                           ep->sampled};
  }
  auto tp_text = current_traceparent();
  if (!tp_text) return std::nullopt;
  auto tp = TraceParent::parse(*tp_text);
  if (!tp) return std::nullopt;
  if (given && *given != low64(tp->trace_id)) return std::nullopt;
  return OutboundTrace{OutboundTrace::Kind::Local, tp->trace_id, tp->span_id, tp->sampled};
}

}  // namespace vantrel_types::telemetry
