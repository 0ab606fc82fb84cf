// A loopback OTLP/HTTP collector for tests: accepts POST /v1/traces and /v1/logs with protobuf
// bodies, decodes them and keeps what arrived.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace vantrel_test {

class FakeOtlpCollector {
 public:
  using Span = opentelemetry::proto::trace::v1::Span;
  using LogRecord = opentelemetry::proto::logs::v1::LogRecord;

  FakeOtlpCollector();
  ~FakeOtlpCollector();
  FakeOtlpCollector(const FakeOtlpCollector&) = delete;
  FakeOtlpCollector& operator=(const FakeOtlpCollector&) = delete;

  std::string base_url() const;  // http://127.0.0.1:<port>
  std::string traces_url() const { return base_url() + "/v1/traces"; }
  std::string logs_url() const { return base_url() + "/v1/logs"; }

  std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest> trace_requests();
  std::vector<Span> spans();
  std::vector<LogRecord> logs();
  std::vector<std::map<std::string, std::string>> headers();
  // Waits until `pred` holds over the received spans, or the timeout passes.
  bool wait_for_spans(const std::function<bool(const std::vector<Span>&)>& pred,
                      std::chrono::milliseconds timeout);
  bool wait_for_logs(const std::function<bool(const std::vector<LogRecord>&)>& pred,
                     std::chrono::milliseconds timeout);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest> traces_;
  std::vector<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest> logs_;
  std::vector<std::map<std::string, std::string>> headers_;
};

}  // namespace vantrel_test
