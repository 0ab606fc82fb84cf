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
  const auto path = vantrel_daemon_shared::daemon_ipc::location_agent_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return Failed{"connect: " + vantrel_daemon_shared::errno_text(ENAMETOOLONG)};
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed{"connect: " + vantrel_daemon_shared::errno_text(errno)};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ENOENT) return NoEndpoint{};
    return Failed{"connect: " + vantrel_daemon_shared::errno_text(err)};
  }
  // The channel owns the descriptor and never dials again: a broken client stays broken.
  auto channel = grpc::CreateInsecureChannelFromFd("http://[::]:50051", fd);
  if (!channel) return Failed{"handshake: the channel could not be built"};
  auto stub = pb::LocationAgentService::NewStub(channel);
  return Connected{std::move(channel), std::move(stub)};
}

GetFixAnswer get_fix_blocking(bool precise, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::system_clock::now() + deadline;
  auto outcome = connect();
  if (std::holds_alternative<NoEndpoint>(outcome)) return NoEndpoint{};
  if (auto* failed = std::get_if<Failed>(&outcome)) return *failed;
  auto& client = std::get<Connected>(outcome);
  grpc::ClientContext ctx;
  ctx.set_deadline(until);
  pb::GetFixRequest request;
  request.set_precise(precise);
  pb::GetFixResponse response;
  const auto status = client.stub->GetFix(&ctx, request, &response);
  if (status.ok()) return response;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
    return Failed{"GetFix timed out after " + (deadline.count() % 1000 == 0
                                                   ? std::to_string(deadline.count() / 1000) + "s"
                                                   : std::to_string(deadline.count()) + "ms")};
  return Failed{"GetFix: " + status_text(status)};
}

asio::awaitable<GetFixAnswer> get_fix(asio::any_io_executor blocking, bool precise) {
  auto job = [precise] { return get_fix_blocking(precise); };
  co_return co_await vantrel_runtime::spawn_blocking(std::move(blocking), std::move(job));
}

}  // namespace vantrel_daemon_backend::location_agent_client
