// gRPC C++ over a claimed Unix socket. gRPC cannot take a listening descriptor, so the claim's own
// listener accepts, and each accepted connection is handed to the server as an insecure channel
// (grpc::AddInsecureChannelFromFd). Claim early, bind late, 0600, a live socket refused: all of the
// claim's rules still hold.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/runtime/error.h"

namespace grpc {
class Server;
class Channel;
}  // namespace grpc

namespace vantrel_daemon_shared::grpc_unix {

// Feeds the connections accepted on a claimed listener to a started grpc::Server (built with no
// listening ports). The accept thread is named "vantrel-accept". The claim's lock is held until
// stop() or destruction; the server must outlive this object.
class ClaimedSocketServer {
 public:
  static vantrel_runtime::Result<std::unique_ptr<ClaimedSocketServer>> start(
      grpc::Server* server, daemon_ipc::ClaimedUnixListener listener);
  ~ClaimedSocketServer();
  ClaimedSocketServer(const ClaimedSocketServer&) = delete;
  ClaimedSocketServer& operator=(const ClaimedSocketServer&) = delete;

  // Stops accepting and closes the listener (releasing the claim). Connections already handed over
  // stay with the server. Idempotent.
  void stop();

 private:
  ClaimedSocketServer(grpc::Server* server, daemon_ipc::ClaimedUnixListener listener, int wake_fd);
  void run();

  grpc::Server* server_;
  std::optional<daemon_ipc::ClaimedUnixListener> listener_;
  int wake_fd_;
  std::thread thread_;
};

// A channel to a server's socket, connected with daemon_ipc::connect_checked: the directory and the
// peer's uid are checked before gRPC sends anything. The channel does not reconnect: a caller
// builds a new one after the server restarts.
vantrel_runtime::Result<std::shared_ptr<grpc::Channel>> checked_unix_channel(
    const std::filesystem::path& path);

}  // namespace vantrel_daemon_shared::grpc_unix
