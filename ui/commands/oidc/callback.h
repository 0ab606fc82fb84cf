// The browser's way back into the sign-in: the request line of one HTTP request on the loopback
// listener, read through a capped buffer, and what its target says (not the callback, an error
// from the provider, or the code and state).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/runtime/error.h"

namespace vantrel_ui_commands::oidc::callback {

inline constexpr std::size_t kMaxRequestLine = 8192;
// The longest `error` or `error_description` the sign-in passes on; any local process can send them.
inline constexpr std::size_t kMaxProviderText = 200;

enum class LineRead { Line, Overlong, Failed };

// Reads up to the first "\n" from `fd` with `timeout` per read. Overlong: no line end within
// kMaxRequestLine bytes (the caller closes without answering).
LineRead read_request_line(int fd, std::chrono::milliseconds timeout, std::string& line);

struct NotCallback {};  // answer 404 and keep waiting
struct Ignored {};      // close without an answer and keep waiting
struct Code {
  std::string code;
  std::string state;
};
struct Failed {
  std::string message;  // ends the sign-in
};
using Outcome = std::variant<Ignored, NotCallback, Code, Failed>;

// What one request line says. `error` and `error_description` are cut to kMaxProviderText bytes
// with control characters replaced, so the page shows them as the plain text they are.
Outcome judge_request_line(std::string_view line);

// The query of `target` as a map; a repeated name keeps its last value. Fails on a bad escape.
vantrel_runtime::Result<std::map<std::string, std::string>> query_of(std::string_view target);

// "HTTP/1.1 {status} {reason}\r\ncontent-type: ...\r\ncontent-length: ...\r\nconnection: close\r\n\r\n{body}"
std::string http_answer(std::uint16_t status, std::string_view reason, std::string_view content_type,
                        std::string_view body);
// Writes http_answer to `fd`; the system's error text on failure.
vantrel_runtime::Result<void> respond_http(int fd, std::uint16_t status, std::string_view reason,
                                           std::string_view content_type, std::string_view body);

inline constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html><html><body><p>Login complete. You can close this tab.</p></body></html>";

}  // namespace vantrel_ui_commands::oidc::callback
