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

// An export limit that sets no bound of its own.
inline constexpr std::chrono::milliseconds kNoExportLimit = std::chrono::milliseconds::max();
// Used when no setting bounds a request (every time-out configured as 0): an export thread that
// waited forever on a silent collector would stop all later exports, so some bound always applies.
inline constexpr std::chrono::milliseconds kFallbackRequestTimeout{30000};

// The time-out of one request: the smaller of the client's own time-out (0 = none) and the
// caller's limit, else the fallback; never below 1 ms (libcurl reads 0 as "wait forever").
std::chrono::milliseconds request_timeout(std::chrono::milliseconds client, std::chrono::milliseconds limit);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // POSTs `body`; returns the HTTP status (any status is a result; transport failures, time-outs
  // included, are errors). The request gives up after request_timeout(timeout(), limit).
  vantrel_runtime::Result<long> post(const std::string& url,
                                     const std::map<std::string, std::string>& headers,
                                     std::string_view content_type, const std::string& body,
                                     std::chrono::milliseconds limit = kNoExportLimit) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Builds the client on its own thread (callers may be runtime threads); error text on failure.
vantrel_runtime::Result<std::shared_ptr<HttpClient>> exporter_http_client(std::chrono::milliseconds timeout);

}  // namespace vantrel_types::telemetry
