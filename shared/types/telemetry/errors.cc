#include "shared/types/telemetry/errors.h"

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "shared/runtime/random.h"
#include "shared/types/telemetry/http_client.h"
#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry::errors {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_gate_mu;
std::optional<std::filesystem::path> g_gate;
thread_local bool t_in_reporter = false;

// No gate means no consent: a process that never installed one (the root helper, a tool) sends
// nothing, whatever credential or URL the environment names.
bool gate_passes(const std::optional<std::filesystem::path>& gate) {
  if (!gate || gate->empty()) return false;
  struct stat st {};
  if (::stat(gate->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return error_destination::read_beside(*gate) == error_destination::Destination::Production;
}

struct Report {
  std::optional<SpanContext> ctx;
  std::chrono::system_clock::time_point time;
  std::string type, function, filename, fingerprint;
  std::uint64_t suppressed = 0;
  std::uint32_t line = 0;
  bool mapped = false;
  bool handled = true;
};

struct Msg {
  std::optional<Report> report;
  std::shared_ptr<std::promise<void>> flushed;
};

std::string uuid4() {
  vantrel_runtime::SystemRandom random;
  return vantrel_runtime::random_uuid_v4(random);
}

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

class Reporter {
 public:
  Reporter(std::string component, config::ErrorReportConfig cfg, std::optional<std::filesystem::path> gate,
           std::shared_ptr<HttpClient> client)
      : component_(std::move(component)),
        cfg_(std::move(cfg)),
        gate_(std::move(gate)),
        client_(std::move(client)),
        distinct_id_(uuid4()),
        service_name_(otel::service_name(component_)) {
    worker_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vantrel-errors");
      t_in_reporter = true;
      run();
    });
  }
  ~Reporter() {
    {
      std::lock_guard lock(q_mu_);
      closed_ = true;
    }
    q_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void submit(Report r) {
    if (!gate_passes(gate_)) return;
    std::unique_lock lock(lim_mu_);
    submit_holding(lock, std::move(r));
  }

  bool submit_holding(std::unique_lock<std::mutex>& lock, Report r) {
    auto now = Clock::now();
    auto older = [&](Clock::time_point t) { return now - t >= std::chrono::seconds(60); };
    while (!window_.empty() && older(window_.front())) window_.pop_front();
    if (fingerprints_.size() > 1024) {
      for (auto it = fingerprints_.begin(); it != fingerprints_.end();)
        it = it->second.suppressed == 0 && (!it->second.last || older(*it->second.last))
                 ? fingerprints_.erase(it)
                 : std::next(it);
      if (fingerprints_.size() > 1024) fingerprints_.clear();
    }
    auto& entry = fingerprints_[r.fingerprint];
    if ((entry.last && !older(*entry.last)) || window_.size() >= cfg_.limit) {
      ++entry.suppressed;
      return false;
    }
    entry.last = now;
    window_.push_back(now);
    r.suppressed = std::exchange(entry.suppressed, 0);
    std::uint64_t carried = r.suppressed;
    if (!try_push(Msg{std::move(r), nullptr})) {
      entry.suppressed += carried + 1;
      return false;
    }
    lock.unlock();
    return true;
  }

  bool flush(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    while (!try_push(Msg{std::nullopt, done})) {
      if (Clock::now() >= deadline || closed()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fut.wait_until(deadline) == std::future_status::ready;
  }

  std::mutex& limiter_mutex() { return lim_mu_; }
  const std::optional<std::filesystem::path>& gate() const { return gate_; }

 private:
  struct Entry {
    std::uint64_t suppressed = 0;
    std::optional<Clock::time_point> last;
  };

  bool closed() {
    std::lock_guard lock(q_mu_);
    return closed_;
  }

  bool try_push(Msg m) {
    std::lock_guard lock(q_mu_);
    if (closed_ || queue_.size() >= 256) return false;
    queue_.push_back(std::move(m));
    q_cv_.notify_one();
    return true;
  }

  void run() {
    for (;;) {
      Msg m;
      {
        std::unique_lock lock(q_mu_);
        q_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      if (m.flushed) {
        m.flushed->set_value();
        continue;
      }
      if (!m.report || !gate_passes(gate_)) continue;
      auto body = event_json(*m.report);
      (void)client_->post(cfg_.url, {}, "application/json", body);  // failures are ignored
    }
  }

  std::string event_json(Report r) const {
    if (cfg_.id_key && r.ctx) {
      r.ctx->span_id = cfg_.id_key->span(r.ctx->span_id);
      if (!r.mapped) r.ctx->trace_id = cfg_.id_key->trace(r.ctx->trace_id);
    }
    nlohmann::json frame = {{"platform", "custom"},   {"lang", "cpp"},    {"function", r.function},
                            {"filename", r.filename}, {"lineno", r.line}, {"in_app", true}};
    nlohmann::json exc = {{"type", r.type},
                          {"mechanism", {{"handled", r.handled}, {"synthetic", true}}},
                          {"stacktrace", {{"type", "raw"}, {"frames", nlohmann::json::array({frame})}}}};
    nlohmann::json props = {{"$exception_list", nlohmann::json::array({exc})},
                            {"$exception_fingerprint", r.fingerprint},
                            {"service.name", service_name_},
                            {"deployment.environment.name", cfg_.environment},
                            {"vantrel.component", component_},
                            {"os.type", "linux"},
                            {"$process_person_profile", false},
                            {"$geoip_disable", true},
                            {"$lib", "vantrel-cpp"}};
    if (r.ctx) {
      props["$trace_id"] = format_trace_id32(r.ctx->trace_id);
      props["$span_id"] = format_span_id(r.ctx->span_id);
    }
    if (auto v = otel::service_version()) props["service.version"] = *v;
    if (r.suppressed > 0) props["vantrel.suppressed"] = r.suppressed;
    nlohmann::json event = {{"api_key", cfg_.project_token},
                            {"distinct_id", distinct_id_},
                            {"event", "$exception"},
                            {"properties", props},
                            {"timestamp", timestamp(r.time)}};
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::string component_;
  config::ErrorReportConfig cfg_;
  std::optional<std::filesystem::path> gate_;
  std::shared_ptr<HttpClient> client_;
  std::string distinct_id_, service_name_;
  std::mutex lim_mu_;
  std::deque<Clock::time_point> window_;
  std::unordered_map<std::string, Entry> fingerprints_;
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<Msg> queue_;
  bool closed_ = false;
  std::thread worker_;
};

std::mutex g_reporter_mu;
std::shared_ptr<Reporter> g_reporter;

std::shared_ptr<Reporter> reporter() {
  std::lock_guard lock(g_reporter_mu);
  return g_reporter;
}

// Reports always leave the machine, so a target or error type that names a host, an address or a
// token is never sent: the report falls back to the generic type.
bool valid_name(std::string_view s) {
  return policy::is_vocab(s) && !policy::looks_identifying(s);
}

class ErrorReportSink final : public logging::Sink {
 public:
  explicit ErrorReportSink(std::shared_ptr<Reporter> r) : reporter_(std::move(r)) {}
  bool enabled(logging::Level level, std::string_view target, bool for_span,
               std::string_view) const override {
    return !for_span && level == logging::Level::Error && !policy::is_pipeline_target(target) &&
           !t_in_reporter;
  }
  std::uint8_t most_verbose() const override { return static_cast<std::uint8_t>(logging::Level::Error); }
  void on_event(const logging::Event& e) override {
    if (t_in_reporter || e.level != logging::Level::Error || policy::is_pipeline_target(e.target)) return;
    std::optional<std::string> error_type;
    for (const auto& f : e.fields) {
      if (f.key != "error.type") continue;
      if (auto* s = std::get_if<std::string>(&f.value))
        error_type = *s;
      else if (!error_type)
        error_type = logging::field_value_text(f.value);
    }
    Report r;
    r.ctx = nearest_span_context(e.parent);
    r.mapped = r.ctx && trace_state_says(r.ctx->trace_state, "mapped");
    r.function = valid_name(e.target) ? std::string(e.target) : std::string("other");
    r.filename = e.file ? policy::sanitize_source_path(e.file) : std::string(policy::kFallbackSource);
    r.line = e.line;
    if (error_type && valid_name(*error_type)) {
      r.type = *error_type;
    } else {
      auto pos = r.function.rfind("::");
      r.type = (pos == std::string::npos ? r.function : r.function.substr(pos + 2)) + " ERROR";
    }
    r.fingerprint = r.function + ":" + r.filename + ":" + std::to_string(r.line);
    r.time = e.time;
    reporter_->submit(std::move(r));
  }

 private:
  std::shared_ptr<Reporter> reporter_;
};

std::once_flag g_panic_once;
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  if (!t_in_reporter) {
    if (auto r = reporter(); r && gate_passes(r->gate())) {
      Report rep;
      rep.type = "panic";
      rep.function = "panic";
      rep.filename = std::string(policy::kFallbackSource);
      rep.fingerprint = "panic:" + rep.filename + ":0";
      rep.handled = false;
      rep.time = std::chrono::system_clock::now();
      for (int i = 0; i < 20; ++i) {
        std::unique_lock lock(r->limiter_mutex(), std::try_to_lock);
        if (lock.owns_lock()) {
          if (r->submit_holding(lock, std::move(rep))) r->flush(std::chrono::milliseconds(750));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_gate(std::optional<std::filesystem::path> marker) {
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(marker);
}

std::optional<std::filesystem::path> configured_gate() {
  std::lock_guard lock(g_gate_mu);
  return g_gate;
}

void install_panic_hook() {
  std::call_once(g_panic_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

bool flush(std::chrono::milliseconds timeout) {
  auto r = reporter();
  return !r || r->flush(timeout);
}

std::unique_ptr<logging::Sink> layer(std::string_view component, const config::ErrorReportConfig& cfg) {
  // Without a consent marker nothing could ever be sent, so no reporter is started at all.
  auto gate = configured_gate();
  if (!gate || gate->empty()) return nullptr;
  auto client = exporter_http_client(cfg.timeout);
  if (!client) {
    logging::write_all_fd(2, "vantrel telemetry: error reports disabled: " + client.error().message + "\n");
    return nullptr;
  }
  std::shared_ptr<Reporter> r;
  try {
    r = std::make_shared<Reporter>(std::string(component), cfg, gate, *client);
  } catch (const std::exception& e) {
    logging::write_all_fd(
        2, std::string("vantrel telemetry: error reports disabled: cannot start the error-report "
                       "thread: ") +
               e.what() + "\n");
    return nullptr;
  }
  {
    std::lock_guard lock(g_reporter_mu);
    if (g_reporter) return nullptr;
    g_reporter = r;
  }
  register_stop_job(StopSlot::ErrorReporter, [](std::chrono::milliseconds budget) { flush(budget); });
  return std::make_unique<ErrorReportSink>(r);
}

void reset_for_test() {
  std::shared_ptr<Reporter> r;
  {
    std::lock_guard lock(g_reporter_mu);
    r = std::move(g_reporter);
  }
}

}  // namespace vantrel_types::telemetry::errors
