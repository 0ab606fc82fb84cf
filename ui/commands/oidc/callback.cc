#include "ui/commands/oidc/callback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/runtime/unicode.h"

namespace vantrel_ui_commands::oidc::callback {
namespace {

namespace rt = vantrel_runtime;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

rt::Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return rt::fail("parse callback query");
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return rt::fail("parse callback query");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The provider's words as plain text: valid UTF-8, no control characters, at most kMaxProviderText
// bytes.
std::string plain_text(std::string_view text) {
  std::string clean = rt::sanitize_utf8(text);
  for (auto& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return rt::clip_utf8(clean, kMaxProviderText);
}

}  // namespace

LineRead read_request_line(int fd, std::chrono::milliseconds timeout, std::string& line) {
  line.clear();
  char buf[1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return LineRead::Failed;
    // Peek first so nothing past the line end is consumed, and never more than the cap allows.
    const std::size_t room = kMaxRequestLine - line.size();
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, room), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineRead::Failed;
    std::string_view got(buf, static_cast<std::size_t>(n));
    auto nl = got.find('\n');
    std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    ssize_t r = ::recv(fd, buf, take, 0);
    if (r <= 0) return LineRead::Failed;
    line.append(buf, static_cast<std::size_t>(r));
    if (nl != std::string_view::npos) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return LineRead::Line;
    }
    if (line.size() >= kMaxRequestLine) return LineRead::Overlong;
  }
}

rt::Result<std::map<std::string, std::string>> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  auto query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return rt::fail("parse callback query");
    out[*name] = *value;
  }
  return out;
}

Outcome judge_request_line(std::string_view line) {
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t method_end = i;
  while (method_end < line.size() && !is_blank(line[method_end])) ++method_end;
  std::size_t t = method_end;
  while (t < line.size() && is_blank(line[t])) ++t;
  std::size_t target_end = t;
  while (target_end < line.size() && !is_blank(line[target_end])) ++target_end;
  if (method_end == i || target_end == t) return Ignored{};
  auto target = line.substr(t, target_end - t);
  if (!target.starts_with("/callback")) return NotCallback{};
  // Anything a URL may not hold fails the parse.
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return Failed{"parse callback query"};
  auto query = query_of(target);
  if (!query) return Failed{query.error().message};
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = query->find(k);
    if (it == query->end()) return std::nullopt;
    return it->second;
  };
  if (auto error = get("error"))
    return Failed{"authorization failed: " + plain_text(*error) + " " +
                  plain_text(get("error_description").value_or(""))};
  auto code = get("code");
  if (!code) return Failed{"callback missing `code`"};
  auto state = get("state");
  if (!state) return Failed{"callback missing `state`"};
  return Code{std::move(*code), std::move(*state)};
}

std::string http_answer(std::uint16_t status, std::string_view reason, std::string_view content_type,
                        std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason).append("\r\ncontent-type: ").append(content_type);
  out.append("\r\ncontent-length: ").append(std::to_string(body.size()));
  out.append("\r\nconnection: close\r\n\r\n").append(body);
  return out;
}

rt::Result<void> respond_http(int fd, std::uint16_t status, std::string_view reason,
                              std::string_view content_type, std::string_view body) {
  const std::string bytes = http_answer(status, reason, content_type, body);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rt::fail(std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vantrel_ui_commands::oidc::callback
