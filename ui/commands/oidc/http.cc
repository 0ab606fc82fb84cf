#include "ui/commands/oidc/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "ui/commands/dispatch/ui_telemetry.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;
namespace tel = vantrel_ui_commands::ui_telemetry;

struct Collected {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  if (c->response.body.size() + n > c->max_body) {
    c->too_large = true;
    return 0;
  }
  c->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (an interim answer) starts the header list afresh.
  if (line.starts_with("HTTP/")) {
    c->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  c->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// The roots TLS is checked against: the system's bundle; a development build lets SSL_CERT_FILE name
// another (the tests' own authority).
std::string roots_file() {
#if VANTREL_DEVELOPMENT_BUILD
  if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr && *v != '\0') return v;
#endif
  return "/etc/ssl/certs/ca-certificates.crt";
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlOptions options) : options_(options) {}
  rt::Result<HttpResponse> send(const HttpRequest& request) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return rt::fail("could not start an HTTP request");
    Collected collected;
    collected.max_body = options_.max_body;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    const std::string roots = roots_file();
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &collected);
    if (options_.timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    }
    if (options_.http2)
      curl_easy_setopt(
          curl, CURLOPT_HTTP_VERSION,
          request.url.starts_with("http://") ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (collected.too_large)
      return rt::fail("the answer is larger than " + std::to_string(options_.max_body) + " bytes",
                      rt::ErrorCode::ResourceExhausted);
    if (code == CURLE_OPERATION_TIMEDOUT)
      return rt::fail("operation timed out", rt::ErrorCode::DeadlineExceeded);
    if (code != CURLE_OK) return rt::fail(std::string("request failed: ") + curl_easy_strerror(code));
    collected.response.status = static_cast<int>(status);
    return std::move(collected.response);
  }

 private:
  CurlOptions options_;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

rt::Result<std::shared_ptr<HttpClient>> curl_http_client_with(CurlOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return rt::fail("build HTTP client");
  return std::make_shared<CurlClient>(options);
}

rt::Result<std::shared_ptr<HttpClient>> curl_http_client() {
  return curl_http_client_with(CurlOptions{});
}

rt::Result<HttpResponse> traced_send(HttpClient& client, const HttpRequest& request) {
  auto span = tel::http_client_span(request.method, request.url, false);
  auto entered = span.enter();
  auto answer = client.send(request);
  if (!answer)
    tel::record_http_failure(span, "request");
  else
    tel::record_http_status(span, static_cast<std::uint16_t>(answer->status));
  return answer;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

}  // namespace vantrel_ui_commands::oidc
