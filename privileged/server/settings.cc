#include "privileged/server/settings.h"

#include <cstdlib>

#include "core/patterns/entry_forms.h"
#include "shared/runtime/try.h"

namespace vantrel_privileged {

vantrel_runtime::Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return vantrel_runtime::fail("invalid socket address syntax");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return vantrel_runtime::fail("invalid socket address syntax");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5)
    return vantrel_runtime::fail("invalid socket address syntax");
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return vantrel_runtime::fail("invalid socket address syntax");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return vantrel_runtime::fail("invalid socket address syntax");
  std::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || (text.starts_with("[") != addr.is_v6()))
    return vantrel_runtime::fail("invalid socket address syntax");
  return asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string socket_address_text(const asio::ip::udp::endpoint& e) {
  std::string ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

namespace {
vantrel_runtime::Result<asio::ip::udp::endpoint> from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = value && *value ? value : fallback;
  auto parsed = parse_socket_address(text);
  if (!parsed) return vantrel_runtime::fail(std::string(name) + " invalid: " + parsed.error().message);
  return parsed;
}
}  // namespace

vantrel_runtime::Result<HelperSettings> settings_from_environment() {
  HelperSettings s;
  const char* grpc = std::getenv(kGrpcAddrVariable);
  s.grpc_addr_text = grpc ? grpc : kDefaultGrpcAddr;
  auto bind = VANTREL_TRY(from_env(kDnsBindVariable, kDefaultDnsBind));
  auto upstream = VANTREL_TRY(from_env(kDnsUpstreamVariable, kDefaultDnsUpstream));
  s.dns_bind = bind;
  s.dns_upstream = upstream;
  s.priming_names = {std::string(vantrel_core::entry_forms::kProductWebDomain)};
  const char* state = std::getenv(kStateDirVariable);
  s.state_dir = state && *state ? state : kDefaultStateDir;
  if (!s.state_dir.is_absolute())
    return vantrel_runtime::fail(std::string(kStateDirVariable) + " invalid: not an absolute path");
  return s;
}

}  // namespace vantrel_privileged
