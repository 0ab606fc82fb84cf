// The daemon's listener: the claimed per-user Unix socket (claimed early, bound late, 0600), or TCP
// with mutual TLS when VANTREL_DAEMON_GRPC_ADDR is set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_server::daemon_ipc_listener {

namespace daemon_ipc = vantrel_daemon_shared::daemon_ipc;

// Appended to the claim's text when another process already serves the socket.
inline constexpr std::string_view kOneDaemonHint =
    " One daemon serves one socket: stop the other one (the installed one with `systemctl --user stop "
    "vantrel-daemon`), or give this one a socket and a data folder of its own (VANTREL_DAEMON_SOCK and "
    "VANTREL_DAEMON_INSTANCE_DIR).";

// Appended to the data folder claim's text when another process holds it.
inline constexpr std::string_view kOneStoreHint =
    " One daemon serves one data folder: stop the other one, or give this one its own "
    "(VANTREL_DAEMON_INSTANCE_DIR).";

// Claims `path` before anything is loaded, so a second daemon fails before it changes anything.
vantrel_runtime::Result<daemon_ipc::UnixSocketClaim> claim_unix(const std::filesystem::path& path);

// Binds the claimed path (stale file removed, mode 0600) and listens.
vantrel_runtime::Result<daemon_ipc::ClaimedUnixListener> bind_claimed(daemon_ipc::UnixSocketClaim claim);

// The listener the daemon will serve on, chosen at the start of run_server.
struct ListenerChoice {
  std::optional<std::string> tcp_override;  // trimmed VANTREL_DAEMON_GRPC_ADDR
  std::filesystem::path socket_path;        // VANTREL_DAEMON_SOCK, else daemon.sock in the runtime dir
  std::optional<daemon_ipc::UnixSocketClaim> claim;

  std::string label() const;  // "TCP {addr}" or "UDS {path}"
};

// Computes the choice and logs it; without the TCP override, claims the socket now.
vantrel_runtime::Result<ListenerChoice> choose_listener();

// Parses an IP socket address: "a.b.c.d:port" or "[v6]:port"; host names are refused. The result is
// the text gRPC accepts for a listening port.
vantrel_runtime::Result<std::string> parse_socket_address(std::string_view text);

}  // namespace vantrel_daemon_server::daemon_ipc_listener
