#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vantrel_test {

FakeOtlpCollector::FakeOtlpCollector() {
  server_.Post("/v1/traces", [this](const httplib::Request& req, httplib::Response& res) {
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest msg;
    if (req.get_header_value("Content-Type") != "application/x-protobuf" || !msg.ParseFromString(req.body)) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard lock(mu_);
      traces_.push_back(std::move(msg));
      std::map<std::string, std::string> h;
      for (const auto& [k, v] : req.headers) h[k] = v;
      headers_.push_back(std::move(h));
    }
    cv_.notify_all();
    res.set_content("", "application/x-protobuf");
  });
  server_.Post("/v1/logs", [this](const httplib::Request& req, httplib::Response& res) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest msg;
    if (!msg.ParseFromString(req.body)) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard lock(mu_);
      logs_.push_back(std::move(msg));
    }
    cv_.notify_all();
    res.set_content("", "application/x-protobuf");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOtlpCollector::~FakeOtlpCollector() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOtlpCollector::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>
FakeOtlpCollector::trace_requests() {
  std::lock_guard lock(mu_);
  return traces_;
}

std::vector<FakeOtlpCollector::Span> FakeOtlpCollector::spans() {
  std::lock_guard lock(mu_);
  std::vector<Span> out;
  for (const auto& r : traces_)
    for (const auto& rs : r.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back(s);
  return out;
}

std::vector<FakeOtlpCollector::LogRecord> FakeOtlpCollector::logs() {
  std::lock_guard lock(mu_);
  std::vector<LogRecord> out;
  for (const auto& r : logs_)
    for (const auto& rl : r.resource_logs())
      for (const auto& sl : rl.scope_logs())
        for (const auto& l : sl.log_records()) out.push_back(l);
  return out;
}

std::vector<std::map<std::string, std::string>> FakeOtlpCollector::headers() {
  std::lock_guard lock(mu_);
  return headers_;
}

bool FakeOtlpCollector::wait_for_spans(const std::function<bool(const std::vector<Span>&)>& pred,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(spans())) return true;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return pred(spans());
}

bool FakeOtlpCollector::wait_for_logs(const std::function<bool(const std::vector<LogRecord>&)>& pred,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(logs())) return true;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return pred(logs());
}

}  // namespace vantrel_test
