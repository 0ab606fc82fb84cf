// The shape of every unary call the daemon makes to its peers (the root helper's and the exec gate's
// PrivilegedService first of all), over gRPC's generic client so the answer is decoded with the same
// strict decoder as the daemon's own requests:
//   1. readiness: a channel that already failed (transient failure or shut down) ends the call with
//      UNKNOWN "Service was not ready: {}" and nothing is sent;
//   2. the diagnostics relay: any `vantrel-diagnostics-key` of the caller's metadata is removed, and the
//      relay's value is set when it has one without control characters;
//   3. the call, uncompressed, without a deadline of its own;
//   4. the answer: a peer status passes through; OK without a message is INTERNAL "Missing response
//      message."; an undecodable message is INTERNAL with the decoder's text.
// Blocking: callers on the runtime hand it to the blocking pool.
#pragma once

#include <grpcpp/grpcpp.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "privileged.pb.h"

namespace vantrel_daemon_server::peer_call {

struct CallOptions {
  // Whether the diagnostics relay layer is on (it is for every call to the helper and the gate).
  bool relay_diagnostics = true;
  // The relay's value; the telemetry's diagnostics relay when empty.
  std::function<std::optional<std::string>()> relay_value;
  std::multimap<std::string, std::string> metadata;
};

// One unary call: `request` encoded, the answer decoded into `response`.
grpc::Status unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                   const google::protobuf::Message& request, google::protobuf::Message& response,
                   const CallOptions& options = {});

inline constexpr std::string_view kPingPath = "/vantrel_daemon_protobuf.PrivilegedService/Ping";

// Ping with the lock state; the helper's instance id, or the call's status.
std::expected<std::string, grpc::Status> ping_for_instance_id(const std::shared_ptr<grpc::Channel>& channel,
                                                              bool lock_held,
                                                              const CallOptions& options = {});

}  // namespace vantrel_daemon_server::peer_call
