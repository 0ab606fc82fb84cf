#include "shared/types/telemetry/grpc_trace.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_types::telemetry::grpc {
namespace {

using ::grpc::experimental::InterceptionHookPoints;

logging::SpanHandle make_span(std::string_view span_name, std::string_view path, std::string_view kind) {
  // Most calls have no sink for their span: nothing below is built for them.
  if (!logging::span_enabled(logging::Level::Info, kTarget, span_name)) return {};
  auto [service, method] = split_path(path);
  std::string otel_name = std::string(service) + "/" + std::string(method);
  return logging::SpanHandle::create(logging::Level::Info, kTarget, span_name,
                                     {{"otel.name", otel_name},
                                      {"otel.kind", kind},
                                      logging::Field::empty("otel.status_code"),
                                      {"rpc.system", "grpc"},
                                      {"rpc.service", service},
                                      {"rpc.method", method},
                                      logging::Field::empty("rpc.grpc.status_code"),
                                      logging::Field::empty("trace_id")});
}

void put_metadata(std::multimap<std::string, std::string>& md, std::string_view key, std::string_view value) {
  if (!is_writable_header_value(value)) return;  // skipped; any earlier value stays
  md.erase(std::string(key));
  md.emplace(std::string(key), std::string(value));
}

std::optional<std::string_view> first_value(const std::multimap<std::string, std::string>& md,
                                            const char* key) {
  auto it = md.find(key);
  if (it == md.end() || !is_visible_header_text(it->second)) return std::nullopt;
  return std::string_view(it->second);
}

class ClientTraceInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  ClientTraceInterceptor(ClientOptions options, std::string path, bool unary)
      : options_(options), path_(std::move(path)), unary_(unary) {
    caller_trace_ = current_trace_id16();
    if (options_.client_span) span_ = make_span("grpc.client", path_, "client");
  }

  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      auto* md = methods->GetSendInitialMetadata();
      if (md != nullptr) send_metadata(*md);
    }
    // A unary call's status follows its response head at once: wait for it, so failures answered
    // without headers of their own are recorded. A stream's span ends with the response head.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA) &&
        !done_.load() && !unary_) {
      std::optional<std::string_view> status, message;
      if (auto* md = methods->GetRecvInitialMetadata()) {
        for (const auto& [k, v] : *md) {
          std::string_view key(k.data(), k.size()), val(v.data(), v.size());
          if (key == "grpc-status" && !status && is_visible_header_text(val)) status = val;
          if (key == "grpc-message" && !message && is_visible_header_text(val)) message = val;
        }
      }
      finish(parse_status_header(status), message.value_or(""));
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS) && !done_.load()) {
      // The status came before any response head (a trailers-only answer or a transport error).
      auto* st = methods->GetRecvStatus();
      if (st != nullptr)
        finish(static_cast<std::int64_t>(st->error_code()), st->error_message());
      else
        finish(0, "");
    }
    methods->Proceed();
  }

 private:
  void send_metadata(std::multimap<std::string, std::string>& md) {
    if (span_.is_enabled()) {
      if (auto given = first_value(md, "trace_id"); given && (!caller_trace_ || *caller_trace_ != *given))
        accept_remote(span_, std::nullopt, std::string(*given));
    }
    {
      auto entered = span_.enter();
      outbound_headers([&md](std::string_view k, std::string_view v) { put_metadata(md, k, v); });
    }
    if (auto sent = first_value(md, "trace_id"); sent && span_.is_enabled())
      span_.record({"trace_id", std::string(*sent)});
    if (options_.relay_diagnostics) relay_diagnostics(md, otel::diagnostics_relay());
  }

  // A stream's response head and its status can arrive on two of gRPC's threads at once: only the
  // first to get here records and closes the span.
  void finish(std::int64_t code, std::string_view message) {
    if (done_.exchange(true)) return;
    if (span_.is_enabled()) record_status(span_, code, message, false);
    span_.reset();  // the span closes with the response head
  }

  ClientOptions options_;
  std::string path_;
  bool unary_;
  std::optional<std::string> caller_trace_;
  logging::SpanHandle span_;
  std::atomic<bool> done_ = false;
};

class ClientTraceFactory final : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit ClientTraceFactory(ClientOptions options) : options_(options) {}
  ::grpc::experimental::Interceptor* CreateClientInterceptor(
      ::grpc::experimental::ClientRpcInfo* info) override {
    bool unary = info->type() == ::grpc::experimental::ClientRpcInfo::Type::UNARY;
    return new ClientTraceInterceptor(options_, info->method() ? info->method() : "", unary);
  }

 private:
  ClientOptions options_;
};

std::mutex g_calls_mu;
std::unordered_map<const ::grpc::ServerContextBase*, logging::SpanHandle>& calls() {
  static auto* m = new std::unordered_map<const ::grpc::ServerContextBase*, logging::SpanHandle>();
  return *m;
}

class ServerTraceInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  explicit ServerTraceInterceptor(::grpc::experimental::ServerRpcInfo* info)
      : path_(info->method() ? info->method() : ""), ctx_(info->server_context()) {}
  ~ServerTraceInterceptor() override { forget(); }

  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      if (auto* md = methods->GetRecvInitialMetadata()) {
        span_ = server_span(path_, extract_metadata(*md));
        std::lock_guard lock(g_calls_mu);
        calls()[ctx_] = span_;
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && span_.is_enabled()) {
      auto st = methods->GetSendStatus();
      record_status(span_, static_cast<std::int64_t>(st.error_code()), st.error_message(), true);
      forget();
    }
    methods->Proceed();
  }

 private:
  void forget() {
    {
      std::lock_guard lock(g_calls_mu);
      calls().erase(ctx_);
    }
    span_.reset();
  }
  std::string path_;
  const ::grpc::ServerContextBase* ctx_;
  logging::SpanHandle span_;
};

class ServerTraceFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* info) override {
    return new ServerTraceInterceptor(info);
  }
};

}  // namespace

std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < path.size())
    return {path.substr(0, slash), path.substr(slash + 1)};
  return {"unknown", path.empty() ? std::string_view("unknown") : path};
}

bool is_visible_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == 9 || (c >= 32 && c <= 126))) return false;
  return true;
}

bool is_writable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 32 || c > 126) return false;
  return true;
}

void outbound_headers(const std::function<void(std::string_view, std::string_view)>& put) {
  auto text = current_traceparent();
  if (!text) return;
  auto tp = TraceParent::parse(*text);
  if (!tp) {
    put("traceparent", *text);
    return;
  }
  put("trace_id", format_trace_id16(low64(tp->trace_id)));
  bool undecided = otel::current_span_is_undecided_tick();
  bool sampled = tp->sampled && !undecided;
  if (!sampled && (undecided || current_span_is_quiet())) put("tracestate", "vantrel=quiet");
  put("traceparent", format_traceparent(tp->trace_id, tp->span_id, sampled));
}

void relay_diagnostics(std::multimap<std::string, std::string>& md, std::optional<std::string> key) {
  md.erase(kDiagnosticsKey);
  if (!key) return;
  for (unsigned char c : *key)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return;
  if (!is_writable_header_value(*key)) return;
  md.emplace(kDiagnosticsKey, std::move(*key));
}

IncomingTrace extract_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md) {
  IncomingTrace out;
  auto take = [&md](const char* key) -> std::optional<std::string> {
    auto it = md.find(::grpc::string_ref(key));
    if (it == md.end()) return std::nullopt;
    std::string_view v(it->second.data(), it->second.size());
    if (!is_visible_header_text(v)) return std::nullopt;
    return std::string(v);
  };
  out.traceparent = take("traceparent");
  out.tracestate = take("tracestate");
  out.trace_id = take("trace_id");
  return out;
}

logging::SpanHandle server_span(std::string_view path, const IncomingTrace& in) {
  auto span = make_span("grpc.server", path, "server");
  std::optional<std::string_view> tp, ts, id;
  if (in.traceparent) tp = *in.traceparent;
  if (in.tracestate) ts = *in.tracestate;
  if (in.trace_id) id = *in.trace_id;
  accept_remote_with(span, tp, ts, id);
  return span;
}

logging::SpanHandle server_span(std::string_view path,
                                const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) {
  if (!logging::span_enabled(logging::Level::Info, kTarget, "grpc.server")) return {};
  return server_span(path, extract_metadata(metadata));
}

std::int64_t parse_status_header(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view s = vantrel_runtime::trim_white_space(*text);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  if (neg && v > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

void record_status(const logging::SpanHandle& span, std::int64_t code, std::string_view message,
                   bool server_side) {
  if (!span.is_enabled()) return;
  span.record({"rpc.grpc.status_code", static_cast<long long>(code)});
  bool failed = server_side ? (code >= 0 && code <= 15 && ((0xF014 >> code) & 1)) : code != 0;
  if (!failed) return;
  span.record({"otel.status_code", "ERROR"});
  otel::mark_error(span, "grpc-status " + std::to_string(code) + " " + std::string(message));
}

std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> client_interceptors(
    ClientOptions options) {
  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ClientTraceFactory>(options));
  return out;
}

std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> server_interceptors() {
  std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> out;
  out.push_back(std::make_unique<ServerTraceFactory>());
  return out;
}

logging::SpanHandle call_span(const ::grpc::ServerContextBase* ctx) {
  std::lock_guard lock(g_calls_mu);
  auto it = calls().find(ctx);
  return it == calls().end() ? logging::SpanHandle() : it->second;
}

}  // namespace vantrel_types::telemetry::grpc
