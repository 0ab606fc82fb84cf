#include "daemon/server/daemon_ipc_listener.h"

#include <arpa/inet.h>

#include <charconv>

#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::daemon_ipc_listener {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_server::daemon_ipc_listener";
}

vantrel_runtime::Result<daemon_ipc::UnixSocketClaim> claim_unix(const std::filesystem::path& path) {
  auto claim = daemon_ipc::claim_unix_socket(path);
  if (!claim) {
    if (claim.error().already_served())
      return vantrel_runtime::fail(claim.error().message + std::string(kOneDaemonHint));
    return vantrel_runtime::fail(claim.error().message);
  }
  return std::move(*claim);
}

vantrel_runtime::Result<daemon_ipc::ClaimedUnixListener> bind_claimed(daemon_ipc::UnixSocketClaim claim) {
  auto fd = VANTREL_TRY(claim.bind());
  return daemon_ipc::ClaimedUnixListener(std::move(claim), std::move(fd));
}

std::string ListenerChoice::label() const {
  if (tcp_override) return "TCP " + *tcp_override;
  return "UDS " + socket_path.string();
}

vantrel_runtime::Result<ListenerChoice> choose_listener() {
  ListenerChoice choice;
  choice.tcp_override = daemon_ipc::server_tcp_override();
  if (choice.tcp_override) {
    VLOG_INFO(kTarget,
              "gRPC listener: legacy TCP+mTLS (VANTREL_DAEMON_GRPC_ADDR set); point the desktop app at "
              "GRPC_SERVER_ADDRESS=https://" +
                  *choice.tcp_override,
              {"listen", *choice.tcp_override});
    return choice;
  }
  choice.socket_path = daemon_ipc::socket_path();
  VLOG_INFO(
      kTarget,
      "gRPC listener: Unix domain socket (no TLS; 0600 per-user). Override path with VANTREL_DAEMON_SOCK, "
      "or set VANTREL_DAEMON_GRPC_ADDR for legacy TCP.",
      {"socket", choice.socket_path.string()});
  auto claim = VANTREL_TRY(claim_unix(choice.socket_path));
  choice.claim.emplace(std::move(claim));
  return choice;
}

vantrel_runtime::Result<std::string> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return vantrel_runtime::fail("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return vantrel_runtime::fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return vantrel_runtime::fail("invalid socket address syntax");
  std::string host_text(host);
  unsigned char buf[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, host_text.c_str(), buf) != 1)
    return vantrel_runtime::fail("invalid socket address syntax");
  return v6 ? "[" + host_text + "]:" + std::to_string(value) : host_text + ":" + std::to_string(value);
}

}  // namespace vantrel_daemon_server::daemon_ipc_listener
