#include "daemon/server/helper/peer_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <future>

#include "shared/types/messages/codec.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/otel.h"

namespace vantrel_daemon_server::peer_call {

namespace {

std::string state_text(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transport error: the channel failed to connect";
    case GRPC_CHANNEL_SHUTDOWN:
      return "transport error: the channel is shut down";
    default:
      return "transport error";
  }
}

}  // namespace

grpc::Status unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                   const google::protobuf::Message& request, google::protobuf::Message& response,
                   const CallOptions& options) {
  const auto state = channel->GetState(true);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
    return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + state_text(state));

  auto metadata = options.metadata;
  if (options.relay_diagnostics) {
    auto value =
        options.relay_value ? options.relay_value() : vantrel_types::telemetry::otel::diagnostics_relay();
    vantrel_types::telemetry::grpc::relay_diagnostics(metadata, std::move(value));
  }
  grpc::ClientContext ctx;
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);

  std::string bytes = vantrel_types::protobuf_types::encode(request);
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  std::promise<grpc::Status> done;
  grpc::GenericStub stub(channel);
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  // A peer's status passes as it is, INTERNAL and its text included: the generic call allows an
  // answer without a message, so only an OK answer that carries none is ours to name.
  if (!status.ok()) return status;
  if (!out.Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message.");
  std::vector<grpc::Slice> slices;
  std::string body;
  if (out.Dump(&slices).ok())
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  response.Clear();
  if (auto decoded = vantrel_types::protobuf_types::merge(body, response); !decoded)
    return grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message);
  return grpc::Status::OK;
}

std::expected<std::string, grpc::Status> ping_for_instance_id(const std::shared_ptr<grpc::Channel>& channel,
                                                              bool lock_held, const CallOptions& options) {
  vantrel_daemon_protobuf::PingPrivilegedRequest request;
  request.set_lock_held(lock_held);
  vantrel_daemon_protobuf::PingPrivilegedResponse response;
  auto status = unary(channel, std::string(kPingPath), request, response, options);
  if (!status.ok()) return std::unexpected(std::move(status));
  return response.instance_id();
}

}  // namespace vantrel_daemon_server::peer_call
