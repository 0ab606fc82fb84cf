// ProfileServiceServer: the server stub of ProfileService over gRPC C++'s callback API.
//
// It is registered as the server's generic callback service, so every call the server receives
// reaches it with its raw request bytes. The stub takes the call's path, finds the one method of
// the catalogue whose path equals it (letter case included; a query string is not part of the
// path) and runs that method's pipeline:
//   1. read the request body to its end: the first message is decoded strictly with the message
//      helpers (a known field with the wrong wire type is an error), further messages are checked
//      the same way and dropped; bytes that do not decode are INVALID_ARGUMENT with the decoder's
//      text, a body without a message is INTERNAL "Missing request message.", and a request carrying
//      an id longer than request_bounds::kMaxIdBytes is INVALID_ARGUMENT (request_bounds.h);
//   2. hand the decoded request with the call's metadata to the handler operation on a strand of
//      the daemon's runtime; a read (a unary Get... or List... method) starts on the gRPC thread
//      that completed the request, so one that answers without waiting wakes no other thread, and
//      resumes on the runtime after any wait; every other method starts on the runtime;
//   3. write the answer: one message and OK, or for a stream the response headers at once and then
//      each item as it comes, ending with the first status item or OK.
// A path that names no method answers UNIMPLEMENTED with no message and reaches no handler. Every
// status message sent is clipped to request_bounds::kMaxStatusMessageBytes.
//
// Tracing: every call, known path or not, runs in a "grpc.server" span joined to the trace context
// the client sent (`traceparent`, `tracestate`, `trace_id`), with the answer's status recorded on
// it; the handler runs with that span current, so its request span is a child of it.
//
// Compression: a request whose "grpc-encoding" is anything but "identity" is refused before any of
// it is read with UNIMPLEMENTED "Content is compressed with `{}` which isn't supported" and the
// trailing "grpc-accept-encoding" "identity" (the name as the client declared it, which the socket
// watch passes on where gRPC itself knows no such name); a message whose flag byte is not 0 is
// INTERNAL with a protocol error, since no compression is ever agreed. Responses are never
// compressed. Message size:
// gRPC's default receive limit of 4 MiB applies. The stub keeps no state between calls, adds no
// logging (a request is never written to a log), and never blocks gRPC's threads: decoding is
// bounded by the size limit, reads answer from memory, and the handlers that may write and flush a
// store run on the runtime.
//
// When the client goes away or the server shuts down, the handler's coroutine is cancelled at its
// current wait and the call ends as CANCELLED.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <asio/any_io_executor.hpp>
#include <memory>
#include <span>
#include <string_view>

#include "daemon/server/stubs/profile_service.h"

namespace vantrel_daemon_server::stubs {

inline constexpr std::string_view kServiceName = "vantrel_daemon_protobuf.ProfileService";
inline constexpr std::string_view kPathPrefix = "/vantrel_daemon_protobuf.ProfileService/";

enum class MethodKind { Unary, ServerStreaming };

struct MethodInfo {
  std::string_view name;       // "GetProfile"
  std::string_view operation;  // "get_profile"
  std::string_view path;       // "/vantrel_daemon_protobuf.ProfileService/GetProfile"
  MethodKind kind;
  const google::protobuf::Descriptor* request_type;
  const google::protobuf::Descriptor* response_type;  // the item type of a stream
};

// The 62 methods in declared order.
std::span<const MethodInfo> method_catalogue();

// The method whose path is exactly `path` (anything from a '?' on is ignored); null for none.
const MethodInfo* find_method(std::string_view path);

class ProfileServiceServer final : public grpc::CallbackGenericService {
 public:
  // `executor`: the runtime's coroutine executor; every call runs on a strand of its own there.
  ProfileServiceServer(std::shared_ptr<ProfileService> handler, asio::any_io_executor executor);
  ProfileServiceServer(const ProfileServiceServer&) = delete;
  ProfileServiceServer& operator=(const ProfileServiceServer&) = delete;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<ProfileService> handler_;
  asio::any_io_executor executor_;
};

}  // namespace vantrel_daemon_server::stubs
