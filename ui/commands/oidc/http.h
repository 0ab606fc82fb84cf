// The blocking HTTP client the sign-in makes its requests through: one request in, one answer out,
// redirects never followed (a 3xx answer comes back as it is). The libcurl implementation checks TLS
// against the system's roots (a development build also honours SSL_CERT_FILE); tests hand in their
// own client. `traced_send` is the hook every sign-in request goes through: one HTTP client span each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_ui_commands::oidc {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of header `name` (lower case), or empty.
  std::string header(std::string_view name) const;
};

// Any thread may call send; an implementation is safe to share between threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (no answer at all) is an error; every answer, whatever its status, is a
  // response.
  virtual vantrel_runtime::Result<HttpResponse> send(const HttpRequest& request) = 0;
};

struct CurlOptions {
  // The whole request, connecting included; zero: libcurl's default (none). A time-out fails with
  // ErrorCode::DeadlineExceeded.
  std::chrono::milliseconds timeout{0};
  // Answers larger than this fail.
  std::size_t max_body = 4 * 1024 * 1024;
  // HTTP/2 (prior knowledge over plain text, ALPN over TLS), as the cloud's upload route speaks it.
  bool http2 = false;
};

// The libcurl client (redirects off, everything else at its defaults unless `options` say). Fails
// when libcurl cannot be set up.
vantrel_runtime::Result<std::shared_ptr<HttpClient>> curl_http_client_with(CurlOptions options);
vantrel_runtime::Result<std::shared_ptr<HttpClient>> curl_http_client();

// What builds the client of one operation; tests replace it.
using HttpClientFactory = std::function<vantrel_runtime::Result<std::shared_ptr<HttpClient>>()>;

// Sends `request` inside an "http.client" span: a transport failure records "request" on it, an
// answer its status. The answer or the error goes back unchanged.
vantrel_runtime::Result<HttpResponse> traced_send(HttpClient& client, const HttpRequest& request);

// application/x-www-form-urlencoded, in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string percent_encode(std::string_view text);

}  // namespace vantrel_ui_commands::oidc
