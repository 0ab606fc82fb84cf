#include "shared/daemon_shared/grpc_unix.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared::grpc_unix {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_shared::grpc_unix";
}

vantrel_runtime::Result<std::unique_ptr<ClaimedSocketServer>> ClaimedSocketServer::start(
    grpc::Server* server, daemon_ipc::ClaimedUnixListener listener, Options options) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail_errno("eventfd: ");
  std::unique_ptr<ClaimedSocketServer> out(
      new ClaimedSocketServer(server, std::move(listener), std::move(options), wake));
  out->thread_ = std::thread([p = out.get()] { p->run(); });
  return out;
}

ClaimedSocketServer::ClaimedSocketServer(grpc::Server* server, daemon_ipc::ClaimedUnixListener listener,
                                         Options options, int wake_fd)
    : server_(server), listener_(std::move(listener)), options_(std::move(options)), wake_fd_(wake_fd) {}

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

bool ClaimedSocketServer::keep_socket_in_place() {
  if (listener_->socket_file_is_ours()) return true;
  const std::string path = listener_->path().string();
  VLOG_WARN(kTarget, "the socket file was removed or replaced; binding the path again", {"socket", path});
  auto rebound = listener_->rebind();
  if (rebound) {
    VLOG_INFO(kTarget, "the socket is bound again", {"socket", path});
    return true;
  }
  const std::string reason =
      "the socket " + path +
      " was removed or replaced and could not be bound again: " + rebound.error().message;
  VLOG_ERROR(kTarget, reason);
  if (options_.on_lost) options_.on_lost(reason);
  return false;
}

void ClaimedSocketServer::run() {
  ::pthread_setname_np(::pthread_self(), "vantrel-accept");
  const int interval = static_cast<int>(std::max<std::int64_t>(1, options_.check_interval.count()));
  auto next_check = std::chrono::steady_clock::now() + options_.check_interval;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_check) {
      if (!keep_socket_in_place()) return;
      next_check = now + options_.check_interval;
    }
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count(), 0, interval));
    const int listen_fd = listener_->as_fd();
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      VLOG_WARN(kTarget, "poll on the claimed socket failed", {"error", errno_text(errno)});
      return;
    }
    if (ready == 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      VLOG_WARN(kTarget, "accept on the claimed socket failed", {"error", errno_text(errno)});
      // Out of descriptors or memory: the pending connection stays queued and poll would wake at
      // once again, so pause instead of spinning a core until the condition clears.
      ::poll(fds + 1, 1, 100);
      continue;
    }
    const int served = options_.interpose ? options_.interpose(conn) : conn;
    if (served < 0) continue;
    grpc::AddInsecureChannelFromFd(server_, served);  // takes ownership of it
  }
}

vantrel_runtime::Result<std::shared_ptr<grpc::Channel>> checked_unix_channel(
    const std::filesystem::path& path) {
  auto fd = VANTREL_TRY(daemon_ipc::connect_checked(path));
  return grpc::CreateInsecureChannelFromFd("unix:" + path.string(), fd.release());
}

}  // namespace vantrel_daemon_shared::grpc_unix
