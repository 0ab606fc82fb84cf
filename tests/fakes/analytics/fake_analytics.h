// A loopback analytics ingestion endpoint for tests: keeps every JSON event posted to /i/v0/e/.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_test {

class FakeAnalytics {
 public:
  FakeAnalytics() {
    server_.Post("/i/v0/e/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      content_types_.push_back(req.get_header_value("Content-Type"));
      events_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      res.set_content("{\"status\":1}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeAnalytics() {
    server_.stop();
    thread_.join();
  }
  FakeAnalytics(const FakeAnalytics&) = delete;
  FakeAnalytics& operator=(const FakeAnalytics&) = delete;

  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return host() + "/i/v0/e/"; }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> content_types_;
};

}  // namespace vantrel_test
