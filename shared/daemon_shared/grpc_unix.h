// gRPC C++ over a claimed Unix socket. gRPC cannot take a listening descriptor, so the claim's own
// listener accepts, and each accepted connection is handed to the server as an insecure channel
// (grpc::AddInsecureChannelFromFd). Claim early, bind late, 0600, a live socket refused: all of the
// claim's rules still hold.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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

// How often the accept thread checks that the socket file at the claimed path is still its own.
inline constexpr std::chrono::milliseconds kSocketCheckInterval{2000};

// Feeds the connections accepted on a claimed listener to a started grpc::Server (built with no
// listening ports). The accept thread is named "vantrel-accept". The claim's lock is held until
// stop() or destruction; the server must outlive this object.
//
// A socket file that is removed or replaced would leave the server alive but unreachable, with its
// claim keeping every new instance out. So every `check_interval` the accept thread compares the file
// at the path with its socket and, when it is not, binds the path again under the same claim. When
// that cannot be done (the claim's lock file is gone, another server answers there, binding fails) it
// stops accepting and calls `on_lost` with the reason, once: the caller ends the process, so that a
// new start claims the path afresh.
class ClaimedSocketServer {
 public:
  struct Options {
    std::chrono::milliseconds check_interval = kSocketCheckInterval;
    std::function<void(const std::string& reason)> on_lost;  // called on the accept thread
    // Given each accepted connection (non-blocking), on the accept thread: the descriptor the
    // server is to read instead (one end of a relay of the caller's), or -1 when the connection was
    // closed. Unset: the connection itself.
    std::function<int(int connection)> interpose;
  };
  static vantrel_runtime::Result<std::unique_ptr<ClaimedSocketServer>> start(
      grpc::Server* server, daemon_ipc::ClaimedUnixListener listener, Options options);
  static vantrel_runtime::Result<std::unique_ptr<ClaimedSocketServer>> start(
      grpc::Server* server, daemon_ipc::ClaimedUnixListener listener) {
    return start(server, std::move(listener), Options{});
  }
  ~ClaimedSocketServer();
  ClaimedSocketServer(const ClaimedSocketServer&) = delete;
  ClaimedSocketServer& operator=(const ClaimedSocketServer&) = delete;

  // Stops accepting and closes the listener (releasing the claim). Connections already handed over
  // stay with the server. Idempotent.
  void stop();

 private:
  ClaimedSocketServer(grpc::Server* server, daemon_ipc::ClaimedUnixListener listener, Options options,
                      int wake_fd);
  void run();
  // False when the socket is lost for good (on_lost has been called).
  bool keep_socket_in_place();

  grpc::Server* server_;
  std::optional<daemon_ipc::ClaimedUnixListener> listener_;
  Options options_;
  int wake_fd_;
  std::thread thread_;
};

// A channel to a server's socket, connected with daemon_ipc::connect_checked: the directory and the
// peer's uid are checked before gRPC sends anything. The channel does not reconnect: a caller
// builds a new one after the server restarts.
vantrel_runtime::Result<std::shared_ptr<grpc::Channel>> checked_unix_channel(
    const std::filesystem::path& path);

}  // namespace vantrel_daemon_shared::grpc_unix
