// GET over https with libcurl: a small answer read into memory, or a download streamed to a file
// with its SHA-256 taken on the way, so a large download costs no more memory than a small one.
// Only https is spoken, redirects included; the peer's certificate is always checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::https_fetch {

struct Request {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{10000};
  std::vector<std::string> headers;    // "Name: value"
  std::optional<std::string> ca_file;  // trust only these roots (tests); the system's otherwise
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// The whole answer, refused past `max_body` bytes. An error when nothing was answered.
vantrel_runtime::Result<Response> get(const Request& request, std::size_t max_body = 1 << 20);

// POSTs `body` with `content_type` and reads the whole answer the same way. Redirects are not
// followed: a body (and an address that may carry a key) goes only where it was addressed.
vantrel_runtime::Result<Response> post(const Request& request, std::string_view content_type,
                                       std::string_view body, std::size_t max_body = 1 << 20);

struct Downloaded {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of what was written
};

// Streams the answer's body to `fd`; `on_chunk` sees every piece too. A status outside 2xx writes
// nothing and is an error.
vantrel_runtime::Result<Downloaded> download(
    const Request& request, int fd, const std::function<void(std::span<const std::uint8_t>)>& on_chunk = {});

}  // namespace vantrel_platform::https_fetch
