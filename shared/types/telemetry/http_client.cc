#include "shared/types/telemetry/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

namespace vantrel_types::telemetry {
namespace {

std::once_flag g_curl_init;

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

}  // namespace

std::chrono::milliseconds request_timeout(std::chrono::milliseconds client, std::chrono::milliseconds limit) {
  auto t = std::min(client.count() > 0 ? client : kNoExportLimit, limit);
  if (t == kNoExportLimit) return kFallbackRequestTimeout;
  return std::max(t, std::chrono::milliseconds(1));
}

vantrel_runtime::Result<long> HttpClient::post(const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               std::string_view content_type, const std::string& body,
                                               std::chrono::milliseconds limit) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return vantrel_runtime::fail("curl_easy_init failed");
  curl_slist* list = nullptr;
  std::string ct = "Content-Type: " + std::string(content_type);
  list = curl_slist_append(list, ct.c_str());
  for (const auto& [k, v] : headers) {
    std::string line = k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout(timeout_, limit).count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return vantrel_runtime::fail(curl_easy_strerror(rc));
  return status;
}

vantrel_runtime::Result<std::shared_ptr<HttpClient>> exporter_http_client(std::chrono::milliseconds timeout) {
  std::promise<vantrel_runtime::Result<std::shared_ptr<HttpClient>>> promise;
  auto future = promise.get_future();
  std::thread([&promise, timeout] {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    promise.set_value(std::make_shared<HttpClient>(timeout));
  }).join();
  return future.get();
}

}  // namespace vantrel_types::telemetry
