// The token answer parser: the first two bytes are the HTTP status, the rest the body. A renewal is
// only ever a 2xx with a non-blank, trimmed access token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/server/cloud/token_grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tg = vantrel_daemon_server::token_grant;
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto out = tg::parse_token_response(status, body);
  if (out) {
    if (status < 200 || status > 299 || out->access_token.empty()) std::abort();
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (ws(out->access_token.front()) || ws(out->access_token.back())) std::abort();
    if (out->refresh_token && out->refresh_token->empty()) std::abort();
  } else if (out.error().detail.size() > 200) {
    std::abort();  // the answer is never repeated whole into an error text
  }
  return 0;
}
