#include "daemon/backend/sensing/location_agent_client.h"

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/grpc_status_text.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/runtime.h"

namespace vantrel_daemon_backend::location_agent_client {
namespace {

namespace pb = vantrel_daemon_protobuf;

std::string status_text(const grpc::Status& s) {
  return "status: '" +
         std::string(
             vantrel_daemon_shared::grpc_status_text::code_description(static_cast<int>(s.error_code()))) +
         "', self: \"" + s.error_message() + "\"";
}

}  // namespace

ConnectOutcome connect() {
  return connect_until(std::nullopt);
}

ConnectOutcome connect_until(std::optional<std::chrono::system_clock::time_point> until) {
  const auto path = vantrel_daemon_shared::daemon_ipc::location_agent_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return Failed{"connect: " + vantrel_daemon_shared::errno_text(ENAMETOOLONG)};
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed{"connect: " + vantrel_daemon_shared::errno_text(errno)};
  // An agent that has stopped accepting leaves its queue full, and a connect then waits for room:
  // a send time-out bounds that wait by what is left of the caller's deadline (connect gives up
  // with EAGAIN when it passes).
  if (until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*until - std::chrono::system_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return TimedOut{};
    }
    timeval tv{static_cast<time_t>(left.count() / 1'000'000),
               static_cast<suseconds_t>(left.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      const int err = errno;
      ::close(fd);
      return Failed{"connect: " + vantrel_daemon_shared::errno_text(err)};
    }
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR && (!until || std::chrono::system_clock::now() < *until));
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT) return NoEndpoint{};
    if (until && (err == EAGAIN || err == EINTR)) return TimedOut{};
    return Failed{"connect: " + vantrel_daemon_shared::errno_text(err)};
  }
  if (until) {
    // The channel's writes are its own business, with no time-out of the dial's.
    timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  // The channel owns the descriptor and never dials again: a broken client stays broken.
  auto channel = grpc::CreateInsecureChannelFromFd("http://[::]:50051", fd);
  if (!channel) return Failed{"handshake: the channel could not be built"};
  auto stub = pb::LocationAgentService::NewStub(channel);
  return Connected{std::move(channel), std::move(stub)};
}

GetFixAnswer get_fix_blocking(bool precise, std::chrono::milliseconds deadline) {
  // One deadline from the start covers dialling, the handshake and the call.
  const auto until = std::chrono::system_clock::now() + deadline;
  const auto timed_out = [deadline] {
    return Failed{"GetFix timed out after " + (deadline.count() % 1000 == 0
                                                   ? std::to_string(deadline.count() / 1000) + "s"
                                                   : std::to_string(deadline.count()) + "ms")};
  };
  auto outcome = connect_until(until);
  if (std::holds_alternative<NoEndpoint>(outcome)) return NoEndpoint{};
  if (std::holds_alternative<TimedOut>(outcome)) return timed_out();
  if (auto* failed = std::get_if<Failed>(&outcome)) return *failed;
  auto& client = std::get<Connected>(outcome);
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  pb::GetFixRequest request;
  request.set_precise(precise);
  pb::GetFixResponse response;
  const auto status = client.stub->GetFix(&ctx, request, &response);
  if (status.ok()) return response;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return timed_out();
  return Failed{"GetFix: " + status_text(status)};
}

asio::awaitable<GetFixAnswer> get_fix(asio::any_io_executor blocking, bool precise) {
  auto job = [precise] { return get_fix_blocking(precise); };
  co_return co_await vantrel_runtime::spawn_blocking(std::move(blocking), std::move(job));
}

}  // namespace vantrel_daemon_backend::location_agent_client
