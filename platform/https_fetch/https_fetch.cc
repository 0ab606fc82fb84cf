#include "platform/https_fetch/https_fetch.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace vantrel_platform::https_fetch {

namespace rt = vantrel_runtime;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) std::abort();
  });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

rt::Result<void> prepare(Easy& e, const Request& r) {
  if (!r.url.starts_with("https://")) return rt::fail("only https addresses are fetched: " + r.url);
  global_init();
  e.h = curl_easy_init();
  if (!e.h) return rt::fail("http client: cannot be created");
  curl_easy_setopt(e.h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  if (!r.user_agent.empty()) curl_easy_setopt(e.h, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.ca_file) curl_easy_setopt(e.h, CURLOPT_CAINFO, r.ca_file->c_str());
  for (const auto& h : r.headers) e.headers = curl_slist_append(e.headers, h.c_str());
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  return {};
}

std::uint16_t status_of(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::uint16_t>(code);
}

rt::Result<void> failure(CURLcode code, const char* detail) {
  const std::string why = detail[0] ? detail : curl_easy_strerror(code);
  return rt::fail(code == CURLE_OPERATION_TIMEDOUT ? "timed out: " + why : why);
}

struct Sink {
  CURL* h = nullptr;
  int fd = -1;
  const std::function<void(std::span<const std::uint8_t>)>* on_chunk = nullptr;
  crypto_hash_sha256_state sha{};
  std::uint64_t bytes = 0;
  bool refused = false;
  bool write_failed = false;
};

size_t to_file(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  const auto status = status_of(s->h);
  if (status < 200 || status > 299) {
    s->refused = true;
    return 0;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(s->fd, data + done, len - done);
    if (w <= 0) {
      s->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  crypto_hash_sha256_update(&s->sha, reinterpret_cast<const unsigned char*>(data), len);
  if (*s->on_chunk) (*s->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), len));
  s->bytes += len;
  return len;
}

struct Buffer {
  std::string body;
  std::size_t max = 0;
  bool too_big = false;
};

size_t to_memory(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Buffer*>(user);
  if (b->body.size() + size * n > b->max) {
    b->too_big = true;
    return 0;
  }
  b->body.append(data, size * n);
  return size * n;
}

}  // namespace

namespace {
// Runs a prepared transfer and keeps its answer in memory, up to `max_body` bytes.
rt::Result<Response> perform_into_memory(Easy& e, std::size_t max_body) {
  Buffer b;
  b.max = max_body;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, to_memory);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &b);
  const CURLcode code = curl_easy_perform(e.h);
  if (b.too_big) return rt::fail("the answer is larger than " + std::to_string(max_body) + " bytes");
  if (code != CURLE_OK) return std::unexpected(failure(code, detail).error());
  return Response{status_of(e.h), std::move(b.body)};
}
}  // namespace

rt::Result<Response> get(const Request& request, std::size_t max_body) {
  Easy e;
  if (auto r = prepare(e, request); !r) return std::unexpected(r.error());
  return perform_into_memory(e, max_body);
}

rt::Result<Response> post(const Request& request, std::string_view content_type, std::string_view body,
                          std::size_t max_body) {
  Request r = request;
  r.headers.push_back("Content-Type: " + std::string(content_type));
  Easy e;
  if (auto prepared = prepare(e, r); !prepared) return std::unexpected(prepared.error());
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_POST, 1L);
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform_into_memory(e, max_body);
}

rt::Result<Downloaded> download(const Request& request, int fd,
                                const std::function<void(std::span<const std::uint8_t>)>& on_chunk) {
  Easy e;
  if (auto r = prepare(e, request); !r) return std::unexpected(r.error());
  Sink s;
  s.h = e.h;
  s.fd = fd;
  s.on_chunk = &on_chunk;
  crypto_hash_sha256_init(&s.sha);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s);
  const CURLcode code = curl_easy_perform(e.h);
  if (s.refused) return rt::fail("the download returned HTTP " + std::to_string(status_of(e.h)));
  if (s.write_failed) return rt::fail("the download could not be written");
  if (code != CURLE_OK) return std::unexpected(failure(code, detail).error());
  const auto status = status_of(e.h);
  if (status < 200 || status > 299) return rt::fail("the download returned HTTP " + std::to_string(status));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&s.sha, digest);
  Downloaded d;
  d.status = status;
  d.bytes = s.bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : digest) {
    d.sha256 += kHex[c >> 4];
    d.sha256 += kHex[c & 15];
  }
  return d;
}

}  // namespace vantrel_platform::https_fetch
