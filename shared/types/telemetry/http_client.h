// The exporters' blocking HTTP client (libcurl): TLS 1.2+ with the system's verifier, no proxy,
// a time-out on every request. One client per exporter thread; not shared between threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_types::telemetry {

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // POSTs `body`; returns the HTTP status (any status is a result; transport failures are errors).
  vantrel::Result<long> post(const std::string& url, const std::map<std::string, std::string>& headers,
                             std::string_view content_type, const std::string& body) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Builds the client on its own thread (callers may be runtime threads); error text on failure.
vantrel::Result<std::shared_ptr<HttpClient>> exporter_http_client(std::chrono::milliseconds timeout);

}  // namespace vantrel_types::telemetry
