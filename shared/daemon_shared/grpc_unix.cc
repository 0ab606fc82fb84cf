#include "shared/daemon_shared/grpc_unix.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::grpc_unix {

vantrel_runtime::Result<std::unique_ptr<ClaimedSocketServer>> ClaimedSocketServer::start(
    grpc::Server* server, daemon_ipc::ClaimedUnixListener listener) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail_errno("eventfd: ");
  std::unique_ptr<ClaimedSocketServer> out(new ClaimedSocketServer(server, std::move(listener), wake));
  out->thread_ = std::thread([p = out.get()] { p->run(); });
  return out;
}

ClaimedSocketServer::ClaimedSocketServer(grpc::Server* server, daemon_ipc::ClaimedUnixListener listener,
                                         int wake_fd)
    : server_(server), listener_(std::move(listener)), wake_fd_(wake_fd) {}

ClaimedSocketServer::~ClaimedSocketServer() {
  stop();
  ::close(wake_fd_);
}

void ClaimedSocketServer::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  listener_.reset();
}

void ClaimedSocketServer::run() {
  ::pthread_setname_np(::pthread_self(), "vantrel-accept");
  const int listen_fd = listener_->as_fd();
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VLOG_WARN("vantrel_daemon_shared::grpc_unix", "poll on the claimed socket failed",
                {"error", errno_text(errno)});
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      VLOG_WARN("vantrel_daemon_shared::grpc_unix", "accept on the claimed socket failed",
                {"error", errno_text(errno)});
      // Out of descriptors or memory: the pending connection stays queued and poll would wake at
      // once again, so pause instead of spinning a core until the condition clears.
      ::poll(fds + 1, 1, 100);
      continue;
    }
    grpc::AddInsecureChannelFromFd(server_, conn);  // takes ownership of conn
  }
}

vantrel_runtime::Result<std::shared_ptr<grpc::Channel>> checked_unix_channel(
    const std::filesystem::path& path) {
  auto fd = VANTREL_TRY(daemon_ipc::connect_checked(path));
  return grpc::CreateInsecureChannelFromFd("unix:" + path.string(), fd.release());
}

}  // namespace vantrel_daemon_shared::grpc_unix
